#pragma once
// The wait of a reader thread that blocks on a device file: it sleeps until
// the file has something to read or its owner asks it to stop, so that
// stopping never depends on a signal interrupting a blocked read and the
// file is closed only once the thread has let go of it. On Linux an eventfd
// beside the file in one poll.
//
// Made and destroyed by the reader's owner; Stop is called from any thread,
// Wait on the reader thread.

namespace platform {

class ReaderWake {
public:
    enum class Result { Readable, Stopped, Failed };

    ReaderWake();
    ~ReaderWake();
    ReaderWake(const ReaderWake&) = delete;
    ReaderWake& operator=(const ReaderWake&) = delete;

    // False when the wake could not be made (errno says why); the reader
    // must then not be started.
    bool Ready() const { return fd_ >= 0; }
    // Every later Wait returns Stopped.
    void Stop();
    // Sleeps until fd is readable, hung up or in error (Readable: a read
    // tells which), or until Stop. Failed when poll itself fails.
    Result Wait(int fd);
    // As Wait without a file, for at most ms milliseconds: true once stopped.
    bool StoppedWithin(int ms);
    // The descriptor that becomes readable on Stop, for a reader that
    // polls several files itself.
    int Fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace platform
