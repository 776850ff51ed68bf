/*
 * Gives transaction tests a SIP stack with a real transport on loopback and a plain socket as its
 * far end. What arrives at the transport goes to TestServices, which opens a server transaction
 * for a request, and RecordingUser notes what the transactions deliver. The fixture builds
 * messages for both directions, as parsed objects for our side and as raw text for the peer. Work
 * on the stack and its transactions goes through owner.Run, while the peer's socket is used
 * directly by the caller. Timer tests find the next expiry and move the clock to it.
 */
#include "tests/sip/siptransaction/SIPTransactionFixture.h"

#include "kernel/OSTrigger.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "tests/support/WaitFor.h"

#include <sys/socket.h>

#include <sstream>

// The counter rises only after the entry is in the list, so whoever waits on delivered finds the
// entry in Deliveries.
void RecordingUser::Record(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back({what, nullptr});
    }
    ++delivered;
}

void RecordingUser::ReceiveRequest(SIPMessage* message) {
    SIPTransaction* from = GetCurrST();
    // A CANCEL from the network is recorded with the transaction from GetCancelST, not with the
    // current server transaction.
    if (message->GetMethod() == SIP_CANCEL && message->fromNetwork)
        from = GetCancelST();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back({"request " + message->methodText.str(), from});
    }
    // The hook runs outside the lock, so it may call Deliveries itself. It must not keep the
    // message, which is deleted right after.
    if (onRequest)
        onRequest(from, message);
    delete message;
    ++delivered;
}

void RecordingUser::ReceiveResponse(SIPMessage* message) {
    SIPData code = message->GetStatusLine() != nullptr ? message->GetStatusLine()->codeText : SIPData("?");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back({"response " + code.str(), GetCurrCT()});
    }
    delete message;
    ++delivered;
}

std::vector<Delivery> RecordingUser::Deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
}

void TestServices::ReceiveFromTransport(SIPMessage* message) {
    ++unmatched;
    // A response, or a request that comes while no user is set, ends here: it is counted and
    // deleted, and last stays as it was.
    if (message->GetMsgType() != SIP_REQUEST || user == nullptr) {
        delete message;
        return;
    }
    last = SIPTransaction::Alloc(SIPTransaction::Server, sip, message->receiveTransport, user, message);
    last->ReceiveFromSIP(message);
}

void TransactionFixture::SetUp() {
    owner.Run([&] {
        stack = std::make_unique<SIP>(0x7F000001, 5060);
        services.sip = stack.get();
        transport = std::make_unique<SIPTransport>(&services, 0, 0x7F000001);
        ASSERT_TRUE(transport->Start());
        port = transport->Port();
        stack->SetTransport(transport.get());
        user = new RecordingUser(stack.get());
        services.user = user;
    });
    UsePeer(SIP_UDP);
}

void TransactionFixture::TearDown() {
    // The order matters: with services.user null, a message still arriving is deleted instead of
    // reaching the dead user or the stack. The user goes before the stack it was built with, and
    // the transport last, since the stack was given a pointer to it.
    owner.Run([&] {
        services.user = nullptr;
        delete user;
        stack.reset();
        transport.reset();
    });
}

// Also drops the old connection and its unread bytes, which would otherwise be taken for messages
// of the new peer.
void TransactionFixture::UsePeer(SIPTransportType type) {
    peerType = type;
    connection.reset();
    pending.clear();
    if (type == SIP_UDP)
        peer = std::make_unique<PlainSocket>(SOCK_DGRAM);
    else
        peer = std::make_unique<PlainSocket>(PlainSocket::Listener());
}

unsigned short TransactionFixture::PeerPort() const { return peer->Port(); }

// Over UDP one datagram is one message. Over TCP a read may bring half a message or several, so
// bytes collect in pending until a blank line ends a head; whatever follows stays for the next
// call. Returns an empty string when no complete message came.
std::string TransactionFixture::PeerRead() {
    if (peerType == SIP_UDP)
        return peer->Read(65536, 60000);
    if (!connection)
        connection = std::make_unique<PlainSocket>(peer->Accept());
    // Every message of these tests ends with its head: no bodies.
    for (int reads = 0; pending.find("\r\n\r\n") == std::string::npos && reads < 64; ++reads) {
        std::string more = connection->Read(65536, 60000);
        if (more.empty())
            break;
        pending += more;
    }
    size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos)
        return "";
    std::string message = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    return message;
}

void TransactionFixture::PeerSend(const std::string& text) {
    if (peerType == SIP_UDP) {
        ASSERT_TRUE(peer->SendTo(text, port));
        return;
    }
    // Without a connection the peer opens one to the transport's port; PeerRead then reads from
    // that same connection instead of accepting another.
    if (!connection) {
        connection = std::make_unique<PlainSocket>(SOCK_STREAM);
        ASSERT_TRUE(connection->Connect(port));
    }
    ASSERT_TRUE(connection->SendAll(text));
}

namespace {

const char* TransportText(SIPTransportType t) { return t == SIP_UDP ? "UDP" : "TCP"; }

}  // namespace

// The Call-ID is derived from the branch, so requests with different branches also belong to
// different calls. Returns null if the text does not parse.
SIPMessage* TransactionFixture::Outgoing(const std::string& method, const std::string& branch) {
    std::string p = std::to_string(PeerPort());
    std::string text = method + " sip:far@127.0.0.1:" + p + " SIP/2.0\r\nVia: SIP/2.0/" + TransportText(peerType) +
                       " 127.0.0.1:" + std::to_string(port) + ";branch=" + branch +
                       "\r\nFrom: <sip:me@127.0.0.1>;tag=me1\r\nTo: <sip:far@127.0.0.1>\r\nCall-ID: call-" + branch +
                       "\r\nCSeq: 7 " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    SIPMessage* m = SIPMessage::Parse(SIPData(text.c_str()));
    if (m != nullptr)
        m->SetSendInfo(SIPData("127.0.0.1"), SIPData(p.c_str()), peerType);
    return m;
}

// Call-ID and CSeq number depend on nothing but the branch, so an ACK or CANCEL built with the
// branch of an INVITE matches it in both.
std::string TransactionFixture::PeerRequest(const std::string& method, const std::string& branch,
                                            const std::string& toTag) {
    std::string p = std::to_string(PeerPort());
    std::string cseqMethod = method == "ACK" ? "ACK" : method;
    return method + " sip:me@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/" +
           TransportText(peerType) + " 127.0.0.1:" + p + ";branch=" + branch +
           "\r\nFrom: <sip:far@127.0.0.1>;tag=far1\r\nTo: <sip:me@127.0.0.1>" +
           (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: in-" + branch + "\r\nCSeq: 3 " + cseqMethod +
           "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Echoes the request's Via, From, To, Call-ID and CSeq and drops its other headers. The tag is
// appended without looking for an existing one, so toTag must be empty when the To already has a
// tag.
std::string TransactionFixture::PeerResponse(const std::string& requestText, int code, const std::string& reason,
                                             const std::string& toTag) {
    std::string out = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    std::istringstream lines(requestText);
    for (std::string line; std::getline(lines, line);) {
        // getline leaves the carriage return on the line; it has to go before a tag is added, or
        // the tag would land behind it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto starts = [&](const char* name) { return line.rfind(name, 0) == 0; };
        if (starts("Via:") || starts("From:") || starts("Call-ID:") || starts("CSeq:"))
            out += line + "\r\n";
        else if (starts("To:"))
            out += line + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    }
    return out + "Content-Length: 0\r\n\r\n";
}

SIPMessage* TransactionFixture::Answer(SIPMessage* request, SIPResponseCode code, const std::string& toTag) {
    OSIndirectList headers(0);
    for (SIPMsgHdr* h : {request->topVia, request->from, request->to, request->callIdHdr, request->cseq}) {
        if (h == nullptr)
            continue;
        // Copies go into the response, so the request keeps its own headers and the tag added to
        // To does not change it.
        SIPMsgHdr* copy = h->Duplicate();
        if (h == request->to && !toTag.empty() && copy->GetParam("tag") == nullptr)
            copy->AddParam("tag", SIPData(toTag.c_str()));
        headers.Append(copy);
    }
    headers.Append(new SIPMsgHdr(SIPData("Content-Length"), SIPData("0"), HDR_Content_Length));
    SIPMessage* response = SIP::FormResponseMessage(code, SIPData(), &headers);
    response->SetSendInfo(request->sendAddress, request->sendPort, request->sendTransport);
    return response;
}

// Picks the armed timer with the least time left, leaving out Timer C. On a tie the earlier letter
// wins, because only a smaller value replaces the choice.
TransactionFixture::Due TransactionFixture::NextDue(SIPTransaction* t) {
    Due due;
    owner.Run([&] {
        uint32_t now = os_clock();
        for (int i = 0; i < SIPTransaction::kTimers; ++i) {
            auto timer = static_cast<SIPTransaction::Timer>(i);
            if (timer == SIPTransaction::C || !t->TimerArmed(timer))
                continue;
            uint32_t expiry = t->TimerExpiry(timer);
            // The signed difference survives a wrap of the 32-bit clock: with now 0xFFFFFFF0 and
            // expiry 0x10, 32 ms are left. An expiry already past counts as 0.
            uint32_t left = static_cast<int32_t>(expiry - now) > 0 ? expiry - now : 0;
            if (due.timer == '-' || left < due.left)
                due = {static_cast<char>('A' + i), t->TimerPeriod(timer), left};
        }
    });
    return due;
}

// Advances by the time left, not by the period: a 500 ms timer armed 200 ms ago needs only 300. On
// a mismatch the clock is not moved.
void TransactionFixture::ExpectNext(SIPTransaction* t, char timer, uint32_t period) {
    Due due = NextDue(t);
    ASSERT_EQ(due.timer, timer);
    ASSERT_EQ(due.period, period) << "Timer " << timer;
    OSClockSeam::Advance(due.left);
}

bool TransactionFixture::Freed(SIPTransaction* t) {
    bool freed = false;
    owner.Run([&] { freed = stack->IsFreed(t); });
    return freed;
}

// Reads the transaction itself without asking Freed, so the caller must know that it still exists.
SIPTransaction::SIPTransState TransactionFixture::StateOf(SIPTransaction* t) {
    SIPTransaction::SIPTransState s = SIPTransaction::Initial;
    owner.Run([&] { s = t->state; });
    return s;
}
