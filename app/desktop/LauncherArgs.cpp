/*
 * Splits the arguments in one pass: "p --open-url L x" leaves p and x, and keeps L.
 */
#include "app/desktop/LauncherArgs.h"

#include <cstring>

LauncherArgs::LauncherArgs(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], kOpenURL) == 0) {
            if (i + 1 < argc)
                url_ = argv[++i];
            continue;
        }
        argv_.push_back(argv[i]);
    }
    argv_.push_back(nullptr);
}
