#pragma once
// Start of the kernel for the desktop program: its message-buffer counts,
// then os_startup. Called once on the main thread before any kernel service.

#include "kernel/KernelCfg.h"

// The desktop program's configuration record; lives as long as the process.
extern KernelCfg cfg;

int InitSystem();
