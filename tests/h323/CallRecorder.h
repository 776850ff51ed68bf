#pragma once
// What the call tests share: a call client that records every event it
// hears with the call's state at that moment, a call listener that makes
// and binds one such client per incoming call, one H.323 stack (its own
// call-control thread with a listener on a free port of 127.0.0.1), and a
// raw far end that speaks framed H.225.0 over a plain socket.
//
// Recorders are read from the test thread and written on the stack's
// thread; waits are on their events, with a guard that only ends a hung test.

#include "h323/H323Client.h"
#include "h323/H323ClientListener.h"
#include "h323/H323Message.h"
#include "h323/RasMessage.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/TriggerThread.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class H245Message;
class H323Call;
class H323Listener;

// A guard against a test that hangs; no test relies on it for order.
constexpr int kGuardMs = 60000;

class RecordingClient : public H323Client {
public:
    // "Setup in Call Present", "Release 1003 in Null", "Deleted", ...
    std::vector<std::string> Events();
    // Waits until an event that begins with text has come; true then.
    bool WaitFor(const std::string& text, int ms = kGuardMs);
    bool Has(const std::string& text);
    H323Call* Call();

    bool OnSessionConnected() override;
    bool OnSetup(H323Message& message, MSCaps* caps) override;
    bool OnSetupAck(H323Message& message) override;
    bool OnProceeding(H323Message& message, MSCaps* caps) override;
    bool OnProgress(H323Message& message, MSCaps* caps) override;
    bool OnAlerting(H323Message& message, MSCaps* caps) override;
    bool OnConnect(H323Message& message, MSCaps* caps) override;
    bool OnRelease(H323Message& message) override;
    bool OnCallDeleted() override;
    bool OnCallAllowed(RasMessage& message) override;
    bool OnSignal(char* digits, int duration) override;

    // The media side of a call record, for clients given a media port
    // before their call starts: the exchange completed, the client opens a
    // G.711 µ-law channel of its own (unless both sides used fast start)
    // with its RTCP at port + 1; it accepts each channel of the far end's
    // with its RTP at port and RTCP at port + 1. Each step is recorded:
    // "StartChannels", "Open <channel> <codec>", "OpenAck <channel>
    // <address>:<port>", "Caps <count>".
    bool OnCaps(MSCaps* caps) override;
    bool OnStartChannels() override;
    bool OnOpenLogicalChannel(MSA* msa) override;
    bool OnOpenLogicalChannelAck(MSA* msa) override;
    std::atomic<unsigned short> mediaPort{0};

    // Sets what runs on the stack's thread each time an event is recorded;
    // safe while the stack is delivering events.
    void OnEachEvent(std::function<void(RecordingClient&, const std::string&)> handler);
    // What the last Setup carried: the called number, the Sending complete element.
    std::string calledNumber;
    std::string callingNumber;
    bool sendingComplete = false;

private:
    void Record(const std::string& event);
    std::string State();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::function<void(RecordingClient&, const std::string&)> onEvent_;
};

class RecordingListener : public H323ClientListener {
public:
    int IncomingCall(H323CallInterface* call, H323Message& setup) override;
    bool CallReleased(H323CallInterface* call) override;

    // The n-th client made, waiting for it; null when none came.
    RecordingClient* Client(size_t n, int ms = kGuardMs);
    size_t Clients();
    int Released() const { return released.load(); }
    // Deletes the clients; on the stack's thread.
    void Clear();

    // The answer to IncomingCall: 1 accept, -1 hold, 0 refuse.
    std::atomic<int> decision{1};
    std::atomic<int> released{0};
    // Given to each client made, before its call goes on.
    std::atomic<unsigned short> mediaPort{0};
    std::function<void(RecordingClient&)> onClient;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<RecordingClient>> clients_;
};

// One stack: a call-control thread with a listener on it.
class CallStack {
public:
    CallStack();
    ~CallStack();

    // Runs work on the stack's thread.
    void Run(const std::function<void()>& work) { thread.Run(work); }
    // On the stack's thread: a new outgoing call bound to a new client of
    // the stack's own, connecting to port on address (127.0.0.1 by default).
    RecordingClient* Dial(unsigned short port, H323Call** made = nullptr, unsigned long address = kLoopback);
    unsigned short Port() const { return port; }

    TriggerThread thread;
    RecordingListener listener;
    H323Listener* h323Listener = nullptr;
    std::vector<std::unique_ptr<RecordingClient>> outgoing;
    unsigned short port = 0;
};

// Whether the call is still alive (listed in H323Call::calls).
bool IsLive(const H323Call* call);
// Sessions alive in the process.
int LiveSessions();
// Calls alive in the process.
int LiveCalls();
// Waits until no call and no session is alive.
bool WaitForNoCalls(int ms = kGuardMs);

// A far end of the test's own on a plain socket: framed messages both ways.
class RawPeer {
public:
    // Connects to our stack's listener on port.
    explicit RawPeer(unsigned short port);
    // The far end of a connection our stack made to it.
    explicit RawPeer(PlainSocket accepted);
    // Takes the next connection to listener; null when none came within ms.
    static std::unique_ptr<RawPeer> Accept(PlainSocket& listener, int ms = kGuardMs);
    bool Send(H323Message& message);
    // The next message, decoded; null when none came within ms.
    std::unique_ptr<H323Message> Receive(int ms = kGuardMs);
    // Every message until the far end closes the connection, or until ms
    // pass without a byte, decoded (those that do not decode left out).
    std::vector<std::unique_ptr<H323Message>> ReceiveUntilClosed(int ms = kGuardMs);
    // Whether the far end has closed the connection (nothing is waited for).
    bool Closed();
    PlainSocket socket{SOCK_STREAM};
    bool connected = false;
};

// A Setup as a far end sends it: call reference ref (the flag clear), the
// conference identity given (null: 16 zero bytes), the called number, and
// whether it offers H.245 tunnelling.
std::unique_ptr<H323Message> FarSetup(int32_t ref, const unsigned char* conferenceId, const char* called,
                                      H323Message::ConferenceGoal goal = H323Message::create, bool tunnelling = true);

// The next H.245 message on a separate H.245 connection of the test's own;
// null when none came within ms or it does not decode.
std::unique_ptr<H245Message> ReceiveH245(PlainSocket& connection, int ms = kGuardMs);
// The listening socket's next connection; null when none came within ms.
std::unique_ptr<PlainSocket> AcceptConnection(PlainSocket& listener, int ms = kGuardMs);
