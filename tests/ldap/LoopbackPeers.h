#pragma once
// Small TCP peers on 127.0.0.1 for the directory client tests, each on a
// thread of its own that the object stops and joins when it goes:
//
// - DripProxy forwards to a server and hands the server's answers back one
//   byte at a time, so every read of the client meets a partial message.
// - RelayFixture plays the partner link's directory relay: it reads the
//   length byte and "host:port" preamble, connects there and then pipes.
// - FakeDirectory answers each LDAP message it receives with the bytes a
//   handler returns, for replies slapd would never send, and then with
//   what the reply's feed gives piece by piece (a server that drips or
//   never ends).

#include "tests/ldap/BerBytes.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A listening socket on 127.0.0.1 with a free port.
class Listener {
public:
    Listener();
    ~Listener();
    unsigned short Port() const { return port_; }
    int Descriptor() const { return fd_; }
    // Waits for one connection while running stays set; -1 when stopped.
    int Accept(const std::atomic<bool>& running);

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

class DripProxy {
public:
    explicit DripProxy(unsigned short serverPort);
    ~DripProxy();
    unsigned short Port() const { return listener_.Port(); }
    // Bytes handed back to the client one at a time so far.
    long Dripped() const { return dripped_.load(); }

private:
    void Run();

    Listener listener_;
    unsigned short server_;
    std::atomic<bool> running_{true};
    std::atomic<long> dripped_{0};
    std::thread thread_;
};

class RelayFixture {
public:
    RelayFixture();
    ~RelayFixture();
    unsigned short Port() const { return listener_.Port(); }
    // The destinations of the preambles received, in order.
    std::vector<std::string> Destinations();

private:
    void Run();

    Listener listener_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<std::string> destinations_;
    std::thread thread_;
};

class FakeDirectory {
public:
    // What to send back for one message (nothing: no answer), and whether
    // to hang up after it.
    struct Reply {
        Reply(Bytes b = {}, bool close = false) : bytes(std::move(b)), hangUp(close) {}
        Bytes bytes;
        bool hangUp;
        // Sent after the bytes, each piece as it is given, until it gives
        // false, a send fails, the directory stops or kMaxPieces were sent.
        std::function<bool(Bytes& piece)> feed;
    };
    static constexpr long kMaxPieces = 1000000;
    // Gets each whole message received.
    using Handler = std::function<Reply(const Bytes& message)>;

    explicit FakeDirectory(Handler handler);
    ~FakeDirectory();
    unsigned short Port() const { return listener_.Port(); }
    // Every byte received, preambles included.
    Bytes Received();
    std::vector<Bytes> Messages();

private:
    void Run();
    // Reads what one connection sent and answers its whole messages; false
    // when the connection is to close.
    bool Serve(int fd, Bytes& pending);
    // Sends what a reply's feed gives; false when a send failed.
    bool Feed(int fd, const std::function<bool(Bytes&)>& feed);

    Listener listener_;
    Handler handler_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    Bytes received_;
    std::vector<Bytes> messages_;
    std::thread thread_;
};

// The message identifier and operation tag of any LDAP message, also of
// requests that this layer sends but does not decode (searches).
bool PeekMessage(const Bytes& message, int& id, unsigned char& op);

// The sizeLimit field of a SearchRequest message.
bool SearchSizeLimit(const Bytes& message, int& limit);

// The bytes of one reply, built with the project's own encoders.
Bytes ResultMessage(int id, unsigned char tag, int code);
// A search entry with one attribute of one value; no attribute at all when
// attribute is null.
Bytes EntryMessage(int id, const char* dn, const char* attribute, const char* value);
