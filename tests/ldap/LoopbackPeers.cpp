/*
 * TCP peers on the loopback interface for testing an LDAP client: a proxy that slows the server's
 * answers to single bytes, a relay that is told its destination by a preamble, and a directory
 * whose answers come from a handler. Each runs on a thread of its own and waits in short ticks, so
 * that its destructor can clear running_ and join. What the tests read while a thread works is
 * either atomic or copied under mutex_. The functions at the end take requests apart and build
 * replies, for use in such handlers.
 */
#include "tests/ldap/LoopbackPeers.h"

#include "ldap/LDAPMessage_tx.h"
#include "tests/ldap/BerBytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

// The longest an idle poll waits before running_ is looked at again, and so roughly what stopping
// an idle peer costs.
constexpr int kTickMs = 20;

// Address and port go in network byte order. Port 0 asks the system for a free one when binding.
sockaddr_in Loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The host must be a numeric IPv4 address, as no name lookup takes place. Returns -1 when the
// connection fails; otherwise the caller has to close the descriptor.
int ConnectTo(const std::string& host, unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // Without this the kernel may gather small writes into one segment, and bytes sent singly
    // would arrive together.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool SendAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE would end the whole test program.
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Waits up to one tick for fd to become readable; false when it did not.
bool Readable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, kTickMs) > 0;
}

// Copies between a and b until either side closes or running clears; with
// drip set, what b sends reaches a one byte at a time.
void Pump(int a, int b, const std::atomic<bool>& running, std::atomic<long>* dripped) {
    pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    unsigned char buf[16384];
    while (running.load()) {
        if (poll(both, 2, kTickMs) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors go on to recv() as well, which then returns 0 or -1 and ends the
            // pump.
            if ((both[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const ssize_t n = recv(both[i].fd, buf, sizeof buf, 0);
            // One side closing ends both directions; the caller then closes both descriptors.
            if (n <= 0)
                return;
            const int to = i == 0 ? b : a;
            // Index 1 is b, so dripping affects only what travels from b to a.
            if (i == 1 && dripped != nullptr) {
                for (ssize_t k = 0; k < n; ++k) {
                    if (!SendAll(to, buf + k, 1))
                        return;
                    dripped->fetch_add(1);
                    // Long enough for the client to see each byte on its own.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            } else if (!SendAll(to, buf, static_cast<size_t>(n))) {
                return;
            }
        }
    }
}

// The whole BER message at the front of bytes: its size, or 0 while it is
// incomplete.
size_t MessageSize(const Bytes& bytes) {
    // The tag and the first length byte are needed before anything can be said about the size.
    if (bytes.size() < 2)
        return 0;
    size_t header = 2;
    size_t length = bytes[1];
    // With the high bit set, the low seven bits count the length bytes that follow. For 30 82 01
    // 00, n is 2, the length is 256 and the header 4 bytes, so the message takes 260.
    if (bytes[1] & 0x80) {
        const size_t n = bytes[1] & 0x7F;
        if (bytes.size() < 2 + n)
            return 0;
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = length << 8 | bytes[2 + i];
        header += n;
    }
    return bytes.size() >= header + length ? header + length : 0;
}

}  // namespace

// ---- Listener ---------------------------------------------------------------------

Listener::Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets test runs side by side avoid each other's ports; getsockname() then
    // overwrites address with the port chosen. No test could go on without a listener, so a
    // failure aborts.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    port_ = ntohs(address.sin_port);
}

Listener::~Listener() { close(fd_); }

// Returns -1 only once running is cleared; a failed accept() is simply tried again. The caller
// owns the descriptor it gets.
int Listener::Accept(const std::atomic<bool>& running) {
    while (running.load()) {
        if (!Readable(fd_))
            continue;
        const int fd = accept(fd_, nullptr, nullptr);
        if (fd >= 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
    }
    return -1;
}

// ---- DripProxy ----------------------------------------------------------------------

DripProxy::DripProxy(unsigned short serverPort) : server_(serverPort), thread_([this] { Run(); }) {}

DripProxy::~DripProxy() {
    // Has to come before the join, or the thread would not leave its loop. The members it uses are
    // still alive here, as they are destroyed only after the destructor's body.
    running_.store(false);
    thread_.join();
}

// Serves one client at a time; a second one waits in the listen queue until the first pair has
// closed.
void DripProxy::Run() {
    while (running_.load()) {
        const int client = listener_.Accept(running_);
        if (client < 0)
            return;
        const int server = ConnectTo("127.0.0.1", server_);
        if (server >= 0) {
            // The server is passed as b, the side that drips, so requests pass at full speed and
            // answers arrive byte by byte.
            Pump(client, server, running_, &dripped_);
            close(server);
        }
        close(client);
    }
}

// ---- RelayFixture ---------------------------------------------------------------------

RelayFixture::RelayFixture() : thread_([this] { Run(); }) {}

RelayFixture::~RelayFixture() {
    running_.store(false);
    thread_.join();
}

// Returns a copy made under the lock, because the relay thread may append at the same moment.
std::vector<std::string> RelayFixture::Destinations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destinations_;
}

void RelayFixture::Run() {
    while (running_.load()) {
        const int client = listener_.Accept(running_);
        if (client < 0)
            return;
        // The preamble: one length byte, then that many bytes of host:port.
        unsigned char length = 0;
        std::string destination;
        // Two seconds at most per read, so that a client which never sends its preamble can't hold
        // the thread, and with it the destructor's join, forever.
        timeval patience{2, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        // MSG_WAITALL gathers a preamble that arrives in pieces. For "host:389" the length byte is
        // 8.
        bool ok = recv(client, &length, 1, MSG_WAITALL) == 1;
        // A length of zero still counts as read: the empty destination is recorded, and having no
        // colon it leads to no connection.
        if (ok && length > 0) {
            destination.resize(length);
            ok = recv(client, destination.data(), length, MSG_WAITALL) == length;
        }
        int server = -1;
        if (ok) {
            {
                // Recorded before connecting, so a destination that can't be reached is listed
                // too. To the client such a failure looks like a closed connection.
                std::lock_guard<std::mutex> lock(mutex_);
                destinations_.push_back(destination);
            }
            const size_t colon = destination.rfind(':');
            if (colon != std::string::npos)
                server = ConnectTo(destination.substr(0, colon),
                                   static_cast<unsigned short>(std::atoi(destination.c_str() + colon + 1)));
        }
        if (server >= 0) {
            Pump(client, server, running_, nullptr);
            close(server);
        }
        close(client);
    }
}

// ---- FakeDirectory ----------------------------------------------------------------------

FakeDirectory::FakeDirectory(Handler handler) : handler_(std::move(handler)), thread_([this] { Run(); }) {}

FakeDirectory::~FakeDirectory() {
    running_.store(false);
    thread_.join();
}

// The raw bytes from all connections in order of arrival, with any relay preamble still in them.
// Messages() has the same traffic cut into whole messages, without preambles.
Bytes FakeDirectory::Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<Bytes> FakeDirectory::Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void FakeDirectory::Run() {
    // Every connection at once: sessions of several users stand side by side.
    struct Connection {
        int fd;
        // Bytes that have arrived but don't yet make up a whole message.
        Bytes pending;
    };
    // Touched by this thread alone, so it needs no lock.
    std::vector<Connection> connections;
    while (running_.load()) {
        // Rebuilt each round: slot 0 is the listener and slot i belongs to connections[i - 1].
        std::vector<pollfd> waiting{{listener_.Descriptor(), POLLIN, 0}};
        for (const Connection& c : connections)
            waiting.push_back({c.fd, POLLIN, 0});
        if (poll(waiting.data(), waiting.size(), kTickMs) <= 0)
            continue;
        // A new connection goes to the end and has no slot yet in this round, so the indexes below
        // still fit; it is served from the next round on.
        if ((waiting[0].revents & POLLIN) != 0) {
            const int fd = accept(listener_.Descriptor(), nullptr, nullptr);
            if (fd >= 0)
                connections.push_back({fd, {}});
        }
        for (size_t i = 1; i < waiting.size(); ++i) {
            if ((waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            Connection& c = connections[i - 1];
            if (!Serve(c.fd, c.pending)) {
                close(c.fd);
                // Only marked here. Erasing inside the loop would shift the later connections away
                // from their poll slots.
                c.fd = -1;
            }
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const Connection& c) { return c.fd < 0; }),
                          connections.end());
    }
    for (const Connection& c : connections)
        close(c.fd);
}

// Reads once, which doesn't block after poll() reported the socket, then answers each complete
// message. False tells Run() to close the connection.
bool FakeDirectory::Serve(int fd, Bytes& pending) {
    unsigned char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    pending.insert(pending.end(), buf, buf + n);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.insert(received_.end(), buf, buf + n);
    }
    // A relay preamble may stand in front of the first message.
    if (!pending.empty() && pending[0] != 0x30 && pending.size() >= 1u + pending[0])
        pending.erase(pending.begin(), pending.begin() + 1 + pending[0]);
    // One read may bring several messages or only part of one. Whatever is left incomplete stays
    // in pending for the next call.
    for (size_t size; (size = MessageSize(pending)) != 0;) {
        Bytes message(pending.begin(), pending.begin() + static_cast<long>(size));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
        {
            // Stored before the handler runs, so a test that has seen the reply finds its request
            // in Messages(). The lock is released first, which lets a handler call Messages()
            // without a deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
        }
        const Reply reply = handler_(message);
        if (!reply.bytes.empty() && !SendAll(fd, reply.bytes.data(), reply.bytes.size()))
            return false;
        // The fixed bytes go out first, then the feed, and only then the hang-up. After a hang-up,
        // further messages in pending are not handled.
        if (reply.feed && !Feed(fd, reply.feed))
            return false;
        if (reply.hangUp)
            return false;
    }
    return true;
}

// Asks for pieces until feed returns false, up to kMaxPieces; whatever it put in the piece on that
// last call is not sent. An empty piece sends nothing but keeps going. Other connections wait
// meanwhile, since all share this thread.
bool FakeDirectory::Feed(int fd, const std::function<bool(Bytes&)>& feed) {
    Bytes piece;
    for (long n = 0; n < kMaxPieces && running_.load(); ++n) {
        piece.clear();
        if (!feed(piece))
            return true;
        if (!piece.empty() && !SendAll(fd, piece.data(), piece.size()))
            return false;
    }
    return true;
}

// ---- Replies ------------------------------------------------------------------------------

bool SearchSizeLimit(const Bytes& message, int& limit) {
    // Each read below moves the cursor forward. The values that seem unused are therefore needed
    // to step over the fields in front of the size limit, and their order must stay as it is.
    const unsigned char* cursor = message.data();
    const unsigned char* end = cursor + message.size();
    ASN1Type::Header header;
    if (!ASN1Type::ReadHeader(cursor, end, header) || header.tag != 0x30)
        return false;
    ASN1Integer identifier(cursor, header.end);
    ASN1Type::Header op;
    // 0x63 is the tag of a search request; any other operation returns false and leaves limit
    // unchanged.
    if (!ASN1Type::ReadHeader(cursor, header.end, op) || op.tag != 0x63)
        return false;
    ASN1String base(cursor, op.end);
    ASN1Integer scope(cursor, op.end);
    ASN1Integer deref(cursor, op.end);
    ASN1Integer size(cursor, op.end);
    if (!size.IsValid())
        return false;
    limit = size.value;
    return true;
}

bool PeekMessage(const Bytes& message, int& id, unsigned char& op) {
    const unsigned char* cursor = message.data();
    const unsigned char* end = cursor + message.size();
    ASN1Type::Header header;
    if (!ASN1Type::ReadHeader(cursor, end, header) || header.tag != 0x30)
        return false;
    ASN1Integer identifier(cursor, header.end);
    // The second test keeps the read of *cursor inside the message when nothing follows the id.
    if (!identifier.IsValid() || cursor >= header.end)
        return false;
    id = identifier.value;
    // The whole tag byte, not the operation number: a search request gives 0x63, not 3.
    op = *cursor;
    return true;
}

namespace {
Bytes Encoded(LDAPMessage_tx& message) {
    Bytes out(message.Length());
    message.Encode(out.data(), out.size());
    return out;
}
}  // namespace

// The tag chooses the kind of response, such as 0x61 for a bind or 0x65 for the end of a search.
// The matched DN and the message text stay empty.
Bytes ResultMessage(int id, unsigned char tag, int code) {
    LDAPMessage_tx message(id);
    message.Add2Seq(new LDAPResult_tx(tag, code, "", ""));
    return Encoded(message);
}

// A null attribute gives an entry with no attributes, and value is then not looked at. Otherwise
// the entry has that one attribute with a single value.
Bytes EntryMessage(int id, const char* dn, const char* attribute, const char* value) {
    AttributeValues attributes;
    if (attribute != nullptr)
        attributes.push_back({attribute, {value}});
    LDAPMessage_tx message(id);
    message.Add2Seq(new LDAPSearchResp_tx(dn, Attributes(attributes)));
    return Encoded(message);
}
