/*
 * Turns a bare file name into a path by joining it to a folder string that one mutex guards and
 * that is handed out only as a copy.
 */
#include "media/WaveFolder.h"

#include "platform/RootPath.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex folderMutex;
std::string folderSetting;  // empty: the default

}  // namespace

void WaveFolder::SetFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(folderMutex);
    folderSetting = folder;
}

std::string WaveFolder::Folder() {
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        if (!folderSetting.empty())
            return folderSetting;
    }
    return platform::RootPath("/Zentravox");
}

bool WaveFolder::Resolve(const char* name, std::string* path) {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr)
        return false;
    std::string folder = Folder();
    // The slash is added only when it is missing, so "/a" and "/a/" both give "/a/x.wav".
    if (!folder.empty() && folder.back() != '/')
        folder.push_back('/');
    *path = folder + name;
    return true;
}
