/*
 * Drives real calls for the tests and turns what happens in them into text that a test can wait
 * for. CallStack runs calls and their listener on its own thread; each call is bound to a
 * RecordingClient, which appends a line per event under its mutex and wakes waiting threads.
 * RawPeer stands at the other end of a connection and exchanges encoded messages in TPKT frames.
 * Clients and calls are created and deleted on the stack's thread, while the test thread reads
 * events through the locked methods.
 */
#include "tests/h323/CallRecorder.h"

#include "common/GUID.h"
#include "h323/BearerCapability.h"
#include "h323/H245Message.h"
#include "h323/H323Call.h"
#include "h323/H323Listener.h"
#include "h323/H323Session.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "kernel/OSBuf.h"
#include "tests/h323/LentBuffer.h"
#include "tests/support/WaitFor.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

// ---- RecordingClient ----------------------------------------------------------------------

std::vector<std::string> RecordingClient::Events() {
    // The copy is made under the lock, so the test can walk it while the stack goes on recording.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

bool RecordingClient::Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : events_) {
        // Only the beginning is compared: "Release 1003" finds "Release 1003 in Null", but plain
        // "Setup" also finds "SetupAck in ...", so such a name needs its " in".
        if (e.compare(0, text.size(), text) == 0)
            return true;
    }
    return false;
}

bool RecordingClient::WaitFor(const std::string& text, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The whole history is searched before waiting, so an event that came earlier ends the wait at
    // once, and a second wait for the same text does not wait for a new one. The search is written
    // out because Has would lock the mutex already held here.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const auto& e : events_) {
            if (e.compare(0, text.size(), text) == 0)
                return true;
        }
        return false;
    });
}

// The cast is unchecked: it relies on every bound call being an H323Call. A null call stays null.
H323Call* RecordingClient::Call() { return static_cast<H323Call*>(call); }

std::string RecordingClient::State() { return call != nullptr ? call->GetStateStr(-1) : "no call"; }

void RecordingClient::OnEachEvent(std::function<void(RecordingClient&, const std::string&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onEvent_ = std::move(handler);
}

void RecordingClient::Record(const std::string& event) {
    std::function<void(RecordingClient&, const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        // The handler is copied under the lock and called after it is released, so it may call
        // Events, Has or even OnEachEvent without blocking itself. The event is already in the
        // list when it runs.
        handler = onEvent_;
    }
    changed_.notify_all();
    if (handler)
        handler(*this, event);
}

bool RecordingClient::OnSessionConnected() {
    Record("SessionConnected in " + State());
    return true;
}

bool RecordingClient::OnSetup(H323Message& m, MSCaps* caps) {
    const Asn& number = m.Get(Q931Message::CalledPartyNumberIE);
    // The first octet holds the number's type and plan and the digits follow: 81 32 30 31 gives
    // "201". An element that is absent or has no digits gives an empty string.
    calledNumber = number.Bytes() != nullptr && number.Length() > 1
                       ? std::string(reinterpret_cast<const char*>(number.Bytes()) + 1, number.Length() - 1)
                       : std::string();
    const Asn& calling = m.Get(Q931Message::CallingPartyNumberIE);
    const unsigned char* p = calling.Bytes();
    // In a calling number, a clear top bit in the first octet means that a second one, with
    // presentation and screening, precedes the digits. So 01 80 33 30 30 skips two octets and 81
    // 33 30 30 skips one, both giving "300".
    int skip = p != nullptr && calling.Length() > 0 && (p[0] & 0x80) == 0 ? 2 : 1;
    callingNumber = p != nullptr && calling.Length() > skip
                        ? std::string(reinterpret_cast<const char*>(p) + skip, calling.Length() - skip)
                        : std::string();
    sendingComplete = m.Contains(Q931Message::SendingCompleteIE);
    // The base handler runs before the state is read, here and in the handlers below, so the line
    // shows the state it left. The number fields are filled before Record, whose lock makes them
    // visible to a thread that waited for this event.
    H323Client::OnSetup(m, caps);
    Record("Setup in " + State());
    return true;
}

bool RecordingClient::OnSetupAck(H323Message& m) {
    H323Client::OnSetupAck(m);
    Record("SetupAck in " + State());
    return true;
}

bool RecordingClient::OnProceeding(H323Message& m, MSCaps* caps) {
    H323Client::OnProceeding(m, caps);
    Record("Proceeding in " + State());
    return true;
}

bool RecordingClient::OnProgress(H323Message& m, MSCaps* caps) {
    H323Client::OnProgress(m, caps);
    Record("Progress in " + State());
    return true;
}

bool RecordingClient::OnAlerting(H323Message& m, MSCaps* caps) {
    H323Client::OnAlerting(m, caps);
    Record("Alerting in " + State());
    return true;
}

bool RecordingClient::OnConnect(H323Message& m, MSCaps* caps) {
    H323Client::OnConnect(m, caps);
    Record("Connect in " + State());
    return true;
}

bool RecordingClient::OnRelease(H323Message& m) {
    H323Client::OnRelease(m);
    Record("Release " + std::to_string(m.GetReason().GetReason()) + " in " + State());
    return true;
}

bool RecordingClient::OnCallDeleted() {
    // Recording comes before Unbind, so an event handler run from here still finds the client
    // bound.
    Record("Deleted");
    Unbind();
    return true;
}

bool RecordingClient::OnCallAllowed(RasMessage&) {
    Record("Allowed in " + State());
    return true;
}

bool RecordingClient::OnSignal(char* digits, int duration) {
    Record("Signal " + std::string(digits != nullptr ? digits : "") + " " + std::to_string(duration));
    return true;
}

bool RecordingClient::OnCaps(MSCaps* caps) {
    // A missing set is recorded as -1, which keeps it apart from an empty one with 0. The set
    // belongs to this handler and is deleted here.
    Record("Caps " + std::to_string(caps != nullptr ? caps->Count() : -1));
    delete caps;
    return true;
}

bool RecordingClient::OnStartChannels() {
    Record("StartChannels");
    H323Call* own = Call();
    // The event is recorded even if no channel follows. Fast start on one side alone does not stop
    // the client from opening its channel; both flags must be set.
    if (mediaPort.load() == 0 || own == nullptr || (own->fastStartSent && own->fastStartReceived))
        return true;
    MSA msa;
    msa.channel = 1;
    msa.session = 1;
    msa.cap.StdAudio(MSCap::kG711Ulaw64k, 20);
    msa.cap.kind = MSCap::kReceiveAndTransmitAudio;
    // Only the RTCP address goes into the request, since the receiver names the RTP address in its
    // acknowledgement. The port given must be below 65535, or adding 1 wraps to 0.
    msa.rtcp.Set(0UL, static_cast<unsigned short>(mediaPort.load() + 1));
    own->OpenLogicalChannel(&msa);
    return true;
}

bool RecordingClient::OnOpenLogicalChannel(MSA* msa) {
    std::unique_ptr<MSA> remote(msa);  // the handler's to keep
    Record("Open " + std::to_string(msa->channel) + " " + std::to_string(msa->cap.codec));
    if (mediaPort.load() == 0 || call == nullptr)
        return true;
    // The answer starts as a copy, so it keeps the far end's channel number and codec and replaces
    // only the addresses. The received one is freed on every return.
    MSA local(*msa);
    local.rtp.Set(0UL, mediaPort.load());
    local.rtcp.Set(0UL, static_cast<unsigned short>(mediaPort.load() + 1));
    call->OpenLogicalChannelAck(&local);
    return true;
}

bool RecordingClient::OnOpenLogicalChannelAck(MSA* msa) {
    std::unique_ptr<MSA> remote(msa);
    // The longest dotted IPv4 address takes 15 characters and a NUL.
    char text[20];
    Record("OpenAck " + std::to_string(msa->channel) + " " + msa->rtp.AddressStr(text) + ":" +
           std::to_string(msa->rtp.Port()));
    return true;
}

// ---- RecordingListener -----------------------------------------------------------------------

int RecordingListener::IncomingCall(H323CallInterface* call, H323Message&) {
    auto client = std::make_unique<RecordingClient>();
    client->mediaPort = mediaPort.load();
    // The client gets its port and call before it enters the list, so a test waiting in Client
    // never receives an unbound one.
    client->Bind(call);
    // The pointer stays valid after the move below, and when the vector grows, because only the
    // owning pointer moves and not the client.
    RecordingClient* made = client.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(std::move(client));
    }
    if (onClient)
        onClient(*made);
    changed_.notify_all();
    return decision.load();
}

bool RecordingListener::CallReleased(H323CallInterface*) {
    released.fetch_add(1);
    return true;
}

RecordingClient* RecordingListener::Client(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // n counts from zero, so client 0 needs a list of at least one. The pointer returned is good
    // until Clear.
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return clients_.size() > n; });
    return clients_.size() > n ? clients_[n].get() : nullptr;
}

size_t RecordingListener::Clients() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

void RecordingListener::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.clear();
}

// ---- CallStack ---------------------------------------------------------------------------------

CallStack::CallStack() {
    Run([&] {
        // Port 0 lets the system choose a free port, which is then read back so that tests can run
        // side by side.
        h323Listener = new H323Listener(&listener, 0);
        port = h323Listener->GetPort();
    });
}

CallStack::~CallStack() {
    // The clients go first, then the H.323 listener, which was given a pointer to the recording
    // listener and so must not outlive it. The thread is declared first among the members and is
    // therefore destroyed last.
    Run([&] {
        outgoing.clear();
        listener.Clear();
        delete h323Listener;
    });
}

RecordingClient* CallStack::Dial(unsigned short to, H323Call** made, unsigned long address) {
    RecordingClient* client = nullptr;
    Run([&] {
        outgoing.push_back(std::make_unique<RecordingClient>());
        client = outgoing.back().get();
        BearerCapability bearer = BearerCapability::SpeechAlaw();
        H323Call* call = H323Call::Alloc(bearer, &listener);
        // Binding and handing out the call both come before StartSession, so no event can arrive
        // without a client, and an event handler can already use the caller's pointer.
        client->Bind(call);
        if (made != nullptr)
            *made = call;
        call->StartSession(SockAddr(address, to));
    });
    // The pointer is set inside the work, so this depends on Run returning only after the work is
    // done.
    return client;
}

bool IsLive(const H323Call* call) {
    CriticalSectionLock lock(H323Call::cs);
    OSListIterator it(&H323Call::calls);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        // Only addresses are compared and the call is never dereferenced, so a pointer to a
        // deleted call may be passed. A new call placed at the same address would count as live.
        if (obj == call)
            return true;
    }
    return false;
}

int LiveSessions() {
    CriticalSectionLock lock(H323Session::cs);
    return static_cast<int>(H323Session::sessions.count);
}

int LiveCalls() {
    CriticalSectionLock lock(H323Call::cs);
    return static_cast<int>(H323Call::calls.count);
}

// The two counts are taken one after the other, each under its own lock, so the two locks are
// never held together.
bool WaitForNoCalls(int ms) { return WaitFor([] { return LiveCalls() == 0 && LiveSessions() == 0; }, ms); }

// ---- RawPeer -----------------------------------------------------------------------------------

RawPeer::RawPeer(unsigned short port) { connected = socket.Connect(port); }

// Members are initialised in the order of their declaration, socket before connected, so fd()
// reads the socket already moved in. Swapping the declarations would read it too early.
RawPeer::RawPeer(PlainSocket accepted) : socket(std::move(accepted)), connected(socket.fd() >= 0) {}

std::unique_ptr<RawPeer> RawPeer::Accept(PlainSocket& listener, int ms) {
    std::unique_ptr<PlainSocket> accepted = AcceptConnection(listener, ms);
    return accepted != nullptr ? std::make_unique<RawPeer>(std::move(*accepted)) : nullptr;
}

std::unique_ptr<PlainSocket> AcceptConnection(PlainSocket& listener, int ms) {
    pollfd ready{listener.fd(), POLLIN, 0};
    // Polling first keeps Accept from blocking longer than ms; a timeout gives 0 and an error -1,
    // and both end in null.
    if (poll(&ready, 1, ms) <= 0)
        return nullptr;
    auto accepted = std::make_unique<PlainSocket>(listener.Accept());
    // The move is needed because the conditional expression makes a new unique_ptr, which cannot
    // be copied.
    return accepted->fd() >= 0 ? std::move(accepted) : nullptr;
}

namespace {

// The body of the next TPKT frame; empty when none came within ms.
std::string ReceiveFrame(PlainSocket& socket, int ms) {
    std::string header = socket.ReadExactly(4, ms);
    if (header.size() != 4)
        return std::string();
    // The length is big-endian and includes the four header bytes: 03 00 00 0A announces a body of
    // 6. The casts keep bytes from 80 up from turning negative.
    size_t length = (static_cast<unsigned char>(header[2]) << 8 | static_cast<unsigned char>(header[3]));
    if (length <= 4)
        return std::string();
    std::string body = socket.ReadExactly(length - 4, ms);
    // A body cut short counts as no frame, just like a timeout.
    return body.size() == length - 4 ? body : std::string();
}

std::unique_ptr<H323Message> DecodeCallMessage(const std::string& body) {
    if (body.empty())
        return nullptr;
    std::unique_ptr<H323Message> message(new H323Message(Q931Message::NoType));
    OSBuf* buf = OSBuf::Alloc(reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    int result = message->NetToSys(buf);
    // The buffer is released before the result is examined, so a failed decode does not leak it.
    buf->Free();
    return result < 0 ? nullptr : std::move(message);
}

}  // namespace

bool RawPeer::Send(H323Message& message) {
    OSBuf* buf = LendBuffer();
    // A message that encodes to nothing is not sent. The bytes are copied out so that the buffer
    // can be released before the socket is used.
    int n = message.SysToNet(buf);
    std::string bytes = n > 0 ? std::string(reinterpret_cast<const char*>(buf->data), buf->length) : std::string();
    buf->Free();
    return n > 0 && socket.SendAll(TPKTFrame(bytes));
}

std::unique_ptr<H323Message> RawPeer::Receive(int ms) { return DecodeCallMessage(ReceiveFrame(socket, ms)); }

std::vector<std::unique_ptr<H323Message>> RawPeer::ReceiveUntilClosed(int ms) {
    const std::string bytes = socket.ReadAll(ms);
    std::vector<std::unique_ptr<H323Message>> messages;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        const size_t length = static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]);
        // A length below 4 would not carry the loop past its own header, and 0 would repeat it
        // forever. A last frame that runs past the received bytes is dropped.
        if (length < 4 || at + length > bytes.size())
            break;
        if (auto message = DecodeCallMessage(bytes.substr(at + 4, length - 4)))
            messages.push_back(std::move(message));
        // The step is taken even when the frame did not decode, so one bad message does not hide
        // those after it.
        at += length;
    }
    return messages;
}

std::unique_ptr<H245Message> ReceiveH245(PlainSocket& connection, int ms) {
    std::string body = ReceiveFrame(connection, ms);
    if (body.empty())
        return nullptr;
    auto message = std::make_unique<H245Message>();
    OSBuf* buf = OSBuf::Alloc(reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    int result = message->NetToSys(buf);
    buf->Free();
    // Here a result of 0 also counts as a failure, while DecodeCallMessage accepts it.
    return result < 1 ? nullptr : std::move(message);
}

bool RawPeer::Closed() {
    char byte;
    // Peeking leaves a pending byte for the next Receive. recv gives 0 only at the end of the
    // stream and -1 when nothing is waiting, so a closed connection with unread data still counts
    // as open until it has been read.
    return ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::unique_ptr<H323Message> FarSetup(int32_t ref, const unsigned char* conferenceId, const char* called,
                                      H323Message::ConferenceGoal goal, bool tunnelling) {
    std::unique_ptr<H323Message> setup(new H323Message(Q931Message::Setup));
    unsigned char callId[16];
    // Each Setup gets a fresh call identifier, while the conference identity comes from the
    // caller, so several calls can name the same conference and remain distinct.
    BuildGUID(callId, nullptr);
    setup->BuildSetup(tunnelling, ref, BearerCapability::SpeechAlaw(), kLoopback, 1720, kLoopback, 40000, conferenceId,
                      goal, callId, L"Far", "300", 0, L"", called, nullptr);
    return setup;
}
