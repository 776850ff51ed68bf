#pragma once
// The desktop program's window framework: the Qt application with its main
// window, whose set-up starts the phone application. Called by main once
// the kernel runs; returns when the window has closed.

int DesktopMain(int argc, char** argv);
