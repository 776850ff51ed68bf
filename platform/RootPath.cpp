/*
 * Keeps one root directory for the process and puts it before the program's fixed paths.
 */
#include "platform/RootPath.h"

namespace platform {

namespace {
std::string& Root() {
    static std::string root = "/";
    return root;
}
}  // namespace

void SetRootDirectory(const std::string& root) {
    Root() = root.empty() ? std::string("/") : root;
}

const std::string& RootDirectory() { return Root(); }

std::string RootPath(const char* path) {
    const std::string& root = Root();
    if (path == nullptr)
        return root;
    if (root == "/")
        return path;
    // One slash joins the two: "/tmp/t/" and "/tmp/t" with "/logs/a" both give "/tmp/t/logs/a".
    std::string joined = root;
    if (joined.back() == '/' && path[0] == '/')
        joined.pop_back();
    else if (joined.back() != '/' && path[0] != '/')
        joined.push_back('/');
    return joined + path;
}

}  // namespace platform
