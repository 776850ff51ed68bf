/*
 * Formats each log line into a stack buffer and writes it under cs_ to standard output, the
 * console's file or both. OpenLogFile serves the constructor and RedirectStandardOutput alike, so
 * both kinds of log get the same flags and mode.
 */
#include "app/call/PCConsole.h"

#include "kernel/OSClock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool logging = false;

int PCConsole::OpenLogFile(const char* path, bool append) {
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return -1;
    }
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = open(path, flags, kFileMode);
    if (fd < 0)
        return -1;
    // The umask may have cut the mode of a new file: under 077 it starts as 0600 and is brought to
    // 0640 here.
    struct stat st;
    // A file that was there before keeps the mode it had unless it is ours
    // and a regular file (a log device stays as the system made it).
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) != kFileMode)
        fchmod(fd, kFileMode);
    return fd;
}

bool PCConsole::RedirectStandardOutput(const char* path, bool append) {
    const int fd = OpenLogFile(path, append);
    if (fd < 0)
        return false;
    // Text still buffered belongs to the old output, so it goes out before the descriptor is
    // replaced.
    std::fflush(stdout);
    const bool moved = dup2(fd, STDOUT_FILENO) >= 0;
    close(fd);
    return moved;
}

PCConsole::PCConsole(const char* fileName) {
    // Made before the early return, since the destructor takes and deletes it with or without a
    // file.
    InitializeCriticalSection(&cs_);
    if (fileName == nullptr)
        return;
    const int fd = OpenLogFile(fileName, false);
    if (fd >= 0) {
        file_ = fdopen(fd, "w");
        if (file_ == nullptr)
            close(fd);
    }
}

PCConsole::~PCConsole() {
    {
        // The inner scope releases the lock before it is deleted.
        CriticalSectionLock lock(cs_);
        if (file_ != nullptr)
            std::fclose(file_);
        file_ = nullptr;
    }
    DeleteCriticalSection(&cs_);
}

void PCConsole::vPrint(const char* fmt, va_list args) {
    CriticalSectionLock lock(cs_);
    // The time is read under the lock, so lines are stamped in the order they are written.
    _SYSTEMTIME now;
    GetLocalTime(&now);
    char line[1024];
    int prefix = std::snprintf(line, sizeof line, "%02u:%02u:%02u.%03u ", now.wHour, now.wMinute, now.wSecond,
                               now.wMilliseconds);
    // With the usual 13-character stamp room is 1009, so at most 1008 characters of text fit;
    // stamp and text then end by 1021, leaving space for the newline and the terminator.
    int room = kMaxLine + 1 - prefix;
    int text = std::vsnprintf(line + prefix, static_cast<size_t>(room), fmt, args);
    int length = prefix + (text < 0 ? 0 : (text < room ? text : room - 1));
    if (length == 0 || line[length - 1] != '\n')
        line[length++] = '\n';
    line[length] = 0;
    if (logging) {
        std::fwrite(line, 1, static_cast<size_t>(length), stdout);
        std::fflush(stdout);
    }
    if (file_ != nullptr)
        std::fwrite(line, 1, static_cast<size_t>(length), file_);
}

void PCConsole::Fatal(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    {
        CriticalSectionLock lock(cs_);
        std::printf("%s\n", text);
        if (file_ != nullptr) {
            std::fprintf(file_, "%s\n", text);
            // abort does not flush stdio buffers, so the last lines would be lost without this.
            std::fflush(file_);
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}
