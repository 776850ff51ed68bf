#pragma once
// The fixed device and log paths of the program ("/dev/os_clock",
// "/logs/TYX.log", ...) are resolved under one root directory, "/" unless a
// setting names another, so that tests can point them at a temporary folder.
// Set once at start-up, before other threads use it.

#include <string>

namespace platform {

void SetRootDirectory(const std::string& root);
const std::string& RootDirectory();
// The absolute path under the root directory for an absolute path of the program.
std::string RootPath(const char* path);

}  // namespace platform
