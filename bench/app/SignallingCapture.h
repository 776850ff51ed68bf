#pragma once
// The call-signalling messages on the loopback of the benchmark's own
// network namespace, read from a packet socket on a thread of its own with
// the kernel's receive times: for every Q.931 Setup and Connect in a TPKT
// on TCP, its time, its sender and its call reference. The set-up time of a
// call is then read off the wire the same way for every endpoint, ours or
// the outside one. Owned by the benchmark's main thread; Stop ends the
// reading thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SignallingCapture {
public:
    struct Message {
        int64_t ns;        // receive time, CLOCK_REALTIME
        uint32_t from;     // sender's IPv4 address, host order
        uint32_t to;
        uint16_t callRef;  // without the flag bit
        uint8_t type;      // Q.931 message type (0x05 Setup, 0x07 Connect)
    };

    SignallingCapture();
    ~SignallingCapture();
    SignallingCapture(const SignallingCapture&) = delete;
    SignallingCapture& operator=(const SignallingCapture&) = delete;

    // Empty when the packet socket is reading, else why not.
    const std::string& Failure() const { return failure_; }
    // Milliseconds from the first Setup from caller to callee after sinceNs
    // to the Connect of the same call back, waiting a few seconds for them
    // to be read; negative when not seen.
    double SetupToConnectMs(uint32_t caller, uint32_t callee, int64_t sinceNs);
    static int64_t NowNs();
    // Takes the socket off the wire and puts it back: while it is hooked in,
    // the kernel clones every packet sent on the loopback for it (and runs
    // its filter), which the endpoints being measured would pay for with
    // every RTP packet. Main thread; nothing is read while it is off.
    void Pause();
    void Resume();
    void Stop();

private:
    static constexpr int kWaitSeconds = 5;

    // Binds the socket to the loopback for every protocol, or for none.
    bool Hook(bool on);
    void Run();
    // As SetupToConnectMs, on what has been read so far; under mutex_.
    double Find(uint32_t caller, uint32_t callee, int64_t sinceNs) const;
    void Parse(const uint8_t* frame, size_t length, int64_t ns);

    int fd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string failure_;
    std::mutex mutex_;
    std::vector<Message> messages_;
    std::condition_variable arrived_;
    std::thread thread_;
};
