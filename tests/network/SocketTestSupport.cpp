/*
 * Supplies the socket tests with both ends of a conversation and with checks on what passed
 * between them. SocketFixture runs AsyncSockets on owner threads and binds them to Recorders,
 * which copy what arrives under a mutex; PlainSocket plays the peer with bare system calls, and
 * the test thread polls through WaitUntil. An OSBuf belongs to whoever was handed it last, and
 * TearDown compares the pools with their level at SetUp to find one that was not given back.
 * ScopedHostLookup replaces a process-wide resolver function and keeps its table in shared state,
 * so two instances must not overlap.
 */
#include "tests/network/SocketTestSupport.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <thread>
#include <utility>

// The sum over the pools serves as a leak check: it returns to its old value only when every
// buffer taken in between is back.
int FreeBuffers() {
    int total = 0;
    for (int pool = 0; pool < 4; ++pool)
        total += OSBuf::PoolSize(pool);
    return total;
}

// The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two block
// sizes: byte 256 holds 5, not 0. A lost, doubled or swapped block therefore shows up in a
// comparison.
std::string Pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

OSBuf* Buffer(const std::string& bytes) {
    return OSBuf::Alloc(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Up to 1600 bytes come from the pools. A longer message gets a heap block of its own, with an
// empty pool buffer as its carrier. The length field is an unsigned short, so a message may have
// at most 65535 bytes.
OSBuf* MessageBuffer(const std::string& bytes) {
    // Free space before the data, so that a header can be put in front without moving the message.
    constexpr size_t kRoom = 50;
    if (bytes.size() <= 1600)
        return Buffer(bytes);
    auto* block = new unsigned char[bytes.size() + kRoom];
    std::memcpy(block + kRoom, bytes.data(), bytes.size());
    OSBuf* buf = OSBuf::Alloc(0);
    // The callback owns the block and deletes it when the carrier is done with. It must use
    // delete[] on the start of the block, not on data, which points 50 bytes further in.
    buf->AddCallback(OSCallback::Alloc(
                         nullptr, [](OSObj*, void* b, unsigned long) { delete[] static_cast<unsigned char*>(b); },
                         nullptr, block, 0),
                     true);
    buf->area = block;
    // The size covers the block including the free space, while the length counts the message
    // alone.
    buf->size = static_cast<int>(bytes.size() + kRoom);
    buf->data = block + kRoom;
    buf->length = static_cast<unsigned short>(bytes.size());
    return buf;
}

// A TPKT header is version 3, a zero byte and a 16-bit length, high byte first, that includes the
// header itself. A message of 300 bytes gives 304, sent as 01 30 in hexadecimal. Messages longer
// than 65531 bytes do not fit the field.
std::string TPKTFrame(const std::string& message) {
    const size_t length = message.size() + 4;
    return std::string{'\x03', '\x00', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} + message;
}

// The condition runs on the calling thread, possibly many times, so it must bear repetition. The
// steady clock keeps the limit unaffected by changes to the system time.
bool WaitUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // One last check after the limit, so that a condition met during the final sleep still
        // counts.
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- Recorder ----------------------------------------------------------------------

int Recorder::DataIndication(OSBuf* buf) {
    {
        // The lock ends before the callback runs: onData may call back into this recorder, and
        // locking the same mutex twice would hang. The copy comes first because the buffer may be
        // gone after the callback.
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(reinterpret_cast<const char*>(buf->data), buf->length);
        ++buffers_;
    }
    // A callback takes over the buffer and must free it or pass it on. Without one it is freed
    // here.
    if (onData)
        onData(buf);
    else
        buf->Free();
    return 0;
}

int Recorder::DatagramIndication(OSBuf* buf, void* from, void*) {
    // The source is copied into a value of its own, so the recorded datagram does not depend on
    // the caller's memory after the return.
    const SockAddr source(reinterpret_cast<const sockaddr*>(static_cast<sockaddr_in*>(from)));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        datagrams_.push_back(Datagram{std::string(reinterpret_cast<const char*>(buf->data), buf->length), source});
    }
    if (onDatagram)
        onDatagram(buf, source);
    else
        buf->Free();
    return 0;
}

int Recorder::ConnectIndication(OSIOAddress*) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("connect");
    return 0;
}

int Recorder::DisconnectIndication(OSIOReason reason, int value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reason 2 with value 0 is recorded as "disconnect 2 0".
        events_.push_back("disconnect " + std::to_string(reason) + " " + std::to_string(value));
    }
    // Called after the event is stored and the lock released, so the callback can read Events and
    // find this disconnect in it.
    if (onDisconnect)
        onDisconnect();
    return 0;
}

// A copy is returned, so the test can look at it while another thread goes on appending.
std::string Recorder::Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::vector<std::string> Recorder::Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Recorder::Datagram> Recorder::Datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

size_t Recorder::Buffers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_;
}

// Works on the copy from Events and takes no lock itself, since Events already locks the mutex. A
// connect and a disconnect read as "connect,disconnect 2 0".
std::string Recorder::EventText() {
    std::string text;
    for (const std::string& e : Events())
        text += (text.empty() ? "" : ",") + e;
    return text;
}

// ---- PlainSocket ---------------------------------------------------------------------

namespace {

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// True means that a receive will not block, which includes a closed or failed connection, so
// callers must still look at the result of recv. A timeout gives false.
bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace

// Bound at once to a port the kernel picks, so Port has an answer before any connect or listen.
PlainSocket::PlainSocket(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in local = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

PlainSocket::~PlainSocket() {
    if (fd_ >= 0)
        close(fd_);
}

// The source is left with -1, which its destructor skips; otherwise two objects would close the
// same descriptor.
PlainSocket::PlainSocket(PlainSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PlainSocket PlainSocket::Listener(int receiveBuffer) {
    PlainSocket s(SOCK_STREAM);
    const int on = 1;
    setsockopt(s.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before listening, because accepted sockets inherit the limit and the window is agreed
    // during the handshake.
    if (receiveBuffer > 0)
        s.SetReceiveBuffer(receiveBuffer);
    listen(s.fd_, 16);
    return s;
}

unsigned short PlainSocket::Port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// The source is in host byte order, such as 0x7F000002 for 127.0.0.2. The new descriptor loses
// options set earlier and gets another port, so a value read from Port before this call no longer
// holds.
bool PlainSocket::ConnectFrom(unsigned long source, unsigned short port) {
    // The constructor bound the socket to 127.0.0.1 already: a new one.
    int type = SOCK_STREAM;
    socklen_t length = sizeof type;
    // The type has to be read while the old descriptor is still open.
    getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length);
    close(fd_);
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(static_cast<uint32_t>(source));
    return bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 && Connect(port);
}

bool PlainSocket::Connect(unsigned short port) {
    sockaddr_in to = Loopback(port);
    return connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// Waits up to a minute. On a timeout the result holds descriptor -1, on which later calls fail, so
// a missing connection shows up as failed sends or empty reads.
PlainSocket PlainSocket::Accept() {
    if (!Readable(fd_, 60000))
        return PlainSocket(-1, true);
    return PlainSocket(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC), true);
}

bool PlainSocket::SendTo(const std::string& bytes, unsigned short port) {
    sockaddr_in to = Loopback(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

bool PlainSocket::SendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, so each round continues behind what is
        // already sent. An empty text succeeds without any send.
        const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The time limits the silence before each piece, not the whole read. It ends at a close, or after
// one full quiet interval when the connection stays open.
std::string PlainSocket::ReadAll(int ms) {
    std::string all;
    char chunk[65536];
    while (Readable(fd_, ms)) {
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<size_t>(n));
    }
    return all;
}

// Does a single receive, so fewer bytes than asked for are normal. A timeout, a close and an error
// all give an empty string.
std::string PlainSocket::Read(size_t max, int ms) {
    if (!Readable(fd_, ms))
        return std::string();
    std::string bytes(max, '\0');
    const ssize_t n = recv(fd_, &bytes[0], max, 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

std::string PlainSocket::ReadExactly(size_t n, int ms) {
    std::string bytes;
    WaitUntil(
        [&] {
            // Asks only for what is still lacking, so nothing beyond n leaves the socket. The
            // short wait lets the outer limit take effect; when that passes, the caller gets what
            // has come so far.
            const std::string more = Read(n - bytes.size(), 10);
            bytes += more;
            return bytes.size() >= n;
        },
        ms);
    return bytes;
}

void PlainSocket::SetReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void PlainSocket::SetSendBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

unsigned short UnusedPort() {
    PlainSocket probe(SOCK_STREAM);
    return probe.Port();  // closed again: nothing listens there
}

// ---- ScopedHostLookup --------------------------------------------------------------------

namespace {

// Shared between the tests and the threads that run lookups; the mutex guards all of it. Names
// enter asked when a lookup begins, not when it is answered.
struct LookupState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, unsigned long>> table;
    std::vector<std::string> asked;
    bool hold = false;
};

LookupState& State() {
    // Never deleted, so a lookup thread that is still running at process exit finds a live mutex
    // and table.
    static LookupState* state = new LookupState();
    return *state;
}

}  // namespace

ScopedHostLookup::ScopedHostLookup(std::vector<std::pair<std::string, unsigned long>> table, bool hold) {
    LookupState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.table = std::move(table);
        state.asked.clear();
        state.hold = hold;
    }
    // Installed only after the table is in place, so the first lookup that comes this way does not
    // see an earlier test's entries.
    DNSEntry::host_lookup.store(&ScopedHostLookup::Lookup);
}

ScopedHostLookup::~ScopedHostLookup() {
    // Comes first because a held lookup would stay pending and the wait below would run to its
    // limit.
    Release();
    // A lookup still running finishes with the table it has.
    WaitUntil([] {
        CriticalSectionLock lock(DNSEntry::cs);
        return DNSEntry::pending.count == 0;
    });
    DNSEntry::host_lookup.store(&DNSEntry::SystemHostLookup);
}

// Stops lookups that have yet to reach their wait; one already past it still answers.
void ScopedHostLookup::Hold() {
    LookupState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hold = true;
}

void ScopedHostLookup::Release() {
    LookupState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hold = false;
    state.changed.notify_all();
}

// Counts lookups that have begun, held ones included, so a test can tell that a request is under
// way before releasing it.
int ScopedHostLookup::Started() {
    LookupState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<int>(state.asked.size());
}

std::vector<std::string> ScopedHostLookup::Asked() {
    LookupState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.asked;
}

unsigned long ScopedHostLookup::Lookup(const char* name) {
    LookupState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.asked.push_back(name);
    state.changed.notify_all();
    // Waiting gives up the mutex, so Release can get in to end the hold. The name was recorded
    // before this, which makes a held lookup visible to Started and Asked.
    state.changed.wait(lock, [&state] { return !state.hold; });
    for (const auto& [known, address] : state.table) {
        // Letter case is ignored and the first match wins. A name missing from the table yields
        // zero.
        if (strcasecmp(known.c_str(), name) == 0)
            return address;
    }
    return 0;
}

// ---- PoolDrain ------------------------------------------------------------------------------

PoolDrain::PoolDrain() {
    // Each size is requested until TryAlloc returns null, so code under test finds no buffer left
    // for such a request. The buffers stay in taken_ until Release.
    const int sizes[] = {0, 60, 500, 1700};
    for (int size : sizes) {
        while (OSBuf* buf = OSBuf::TryAlloc(size))
            taken_.push_back(buf);
    }
}

PoolDrain::~PoolDrain() { Release(); }

// The list is emptied after the frees, so the destructor can call this again without freeing a
// buffer twice.
void PoolDrain::Release() {
    for (OSBuf* buf : taken_)
        buf->Free();
    taken_.clear();
}

// ---- SocketFixture ------------------------------------------------------------------------------

void SocketFixture::SetUp() { freeAtStart = FreeBuffers(); }

// Each group of sockets is freed on the thread that runs it, and before the count is taken, since
// a socket may still hold queued buffers.
void SocketFixture::TearDown() {
    owner.Run([this] {
        for (AsyncSocket* s : sockets)
            s->Free();
        sockets.clear();
    });
    probeOwner.Run([this] {
        for (AsyncSocket* s : probes)
            s->Free();
        probes.clear();
    });
    // Polled, so that a buffer still on its way back from another thread is not reported as a
    // leak.
    EXPECT_TRUE(WaitUntil([this] { return FreeBuffers() == freeAtStart; }))
        << FreeBuffers() << " free, " << freeAtStart << " at the start";
}

AsyncSocket* SocketFixture::Make(OSIO* layer) { return Adopt(new AsyncSocket(true), layer); }

// For a socket that is freed elsewhere: it leaves the list without being freed, and TearDown would
// otherwise free it a second time.
void SocketFixture::Forget(AsyncSocket* s) {
    sockets.erase(std::remove(sockets.begin(), sockets.end(), s), sockets.end());
}

Recorder& SocketFixture::NewLayer() {
    // Layers are added from the owner's callbacks as well as from the test thread. The list holds
    // pointers, so references given out earlier stay valid while it grows.
    std::lock_guard<std::mutex> lock(layersMutex);
    layers.emplace_back(new Recorder());
    return *layers.back();
}

unsigned short SocketFixture::ListenEcho(AsyncSocket* listener) {
    Adopt(listener, &NewLayer());
    EXPECT_EQ(listener->Create(SOCK_STREAM, 0, 0, false), 0);
    // Set before Listen, since a connection can come in as soon as the socket listens.
    echoAccept.run = [this](AsyncSocket* s) {
        echoes.push_back(s);
        Recorder& echo = NewLayer();
        // Installed before the socket is bound to its layer and acknowledged, so the first bytes
        // already meet the echo. The received buffer itself goes back out, which passes its
        // ownership to the socket.
        echo.onData = [s](OSBuf* buf) { s->DataIndication(buf); };
        Adopt(s, &echo);
        s->ConnectAck();
    };
    EXPECT_EQ(listener->Listen(AcceptFunction::Callback, AcceptFunction::Argument(&echoAccept)), 0);
    return listener->LocalPort();
}

AsyncSocket* SocketFixture::MakeUdpEcho(Recorder* layer) {
    AsyncSocket* s = Make(layer);
    EXPECT_EQ(s->Create(SOCK_DGRAM, 0, 0, false), 0);
    layer->onDatagram = [s](OSBuf* buf, const SockAddr& from) {
        // The reply call takes a pointer to a changeable address, while the callback gets a
        // constant one, hence the copy.
        SockAddr to = from;
        s->DatagramIndication(buf, nullptr, &to);
    };
    return s;
}

AsyncSocket* SocketFixture::OpenDatagram(Recorder& layer, unsigned short* port) {
    AsyncSocket* s = nullptr;
    // The socket and its port are used right after this call, which relies on Run returning only
    // when the function has finished on the owner's thread.
    owner.Run([&] {
        s = Make(&layer);
        EXPECT_EQ(s->Create(SOCK_DGRAM, 0, 0, false), 0);
        *port = s->LocalPort();
    });
    return s;
}

int SocketFixture::Queued(AsyncSocket* s) {
    // The lock keeps the count steady against a thread that is filling or emptying the queue.
    CriticalSectionLock lock(s->socketLock);
    return static_cast<int>(s->receiveQueue.count);
}

// Blocks the owner thread until the caller sets the returned promise. The caller must keep it:
// destroying an unset promise also ends the wait, so ignoring the result would release the owner
// at once.
std::promise<void> SocketFixture::Stall() {
    std::promise<void> release;
    auto held = std::make_shared<std::shared_future<void>>(release.get_future().share());
    // Returns only once the owner is inside the wait: a round of its trigger
    // loop that was already under way could otherwise still deliver.
    auto holding = std::make_shared<std::promise<void>>();
    std::future<void> inside = holding->get_future();
    // The function still waits on held after Stall has returned, so both objects are shared with
    // it instead of living on this stack.
    owner.Post([held, holding] {
        holding->set_value();
        held->wait();
    });
    inside.wait();
    return release;
}

void SocketFixture::MonitorPass() {
    Recorder& layer = NewLayer();
    unsigned short port = 0;
    // The probe runs on its own thread, so this works while the main owner is stalled. It stays
    // open until TearDown frees it.
    probeOwner.Run([&] {
        AsyncSocket* probe = new AsyncSocket(true);
        probe->Bind(&layer);
        probes.push_back(probe);
        EXPECT_EQ(probe->Create(SOCK_DGRAM, 0, 0, false), 0);
        port = probe->LocalPort();
    });
    PlainSocket sender(SOCK_DGRAM);
    ASSERT_TRUE(sender.SendTo("probe", port));
    // The datagram can only arrive through a monitor round that began after the probe existed, so
    // its arrival proves such a round. Taking the registry lock afterwards waits for that round to
    // end.
    ASSERT_TRUE(WaitUntil([&] { return layer.Datagrams().size() == 1; })) << "the monitor made no round";
    // The round holds the registry lock while it serves.
    CriticalSectionLock round(AsyncSocket::cs);
}

// Lets everything the monitor has found reach the owner and be served. It must not be called
// during a Stall, because Run would wait for a thread that is itself waiting.
void SocketFixture::OwnerPass() {
    MonitorPass();
    // The first hand-over runs before the owner's next trigger round, the
    // second after it.
    owner.Run([] {});
    owner.Run([] {});
}
