/*
 * Runs TLS through OpenSSL over a socket descriptor that it makes non-blocking and leaves open.
 * The order is Initialise with the file names, Setup to build the context, HandshakeStep repeated
 * (or Handshake, which loops over it) until the peer is accepted, then the reads and writes, and
 * Stop at the end. The mutex io guards the session, and established opens the data calls only
 * after CheckPeer has agreed. Failed session calls pass through Error, whose code decides between
 * waiting and giving up. A failed handshake frees the session, so later calls find null and fail.
 */
#include "network/SSLInfo.h"

#include "common/DottedIPv4.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/OpenSSLLibrary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

// In milliseconds, and read afresh at each check, so a change also reaches handshakes already
// under way.
std::atomic<uint32_t> SSLInfo::handshake_timeout{10000};
std::atomic<int> SSLInfo::ssl_debug{1};
std::atomic<bool> SSLInfo::initialised{false};
std::atomic<uint32_t> SSLInfo::context_num{0};

namespace {

// A read takes at most this much, into a buffer with room in front of it
// for the headers of the layers above.
constexpr int kRecvMax = 1600;
constexpr int kRecvRoom = 50;
// How long a stalled write sleeps before it tries again.
constexpr int kWriteStepMs = 10;

// The file names the phone application gives Initialise; read by every Setup
// on whichever thread starts TLS, so they outlive static destruction.
struct Files {
    std::mutex lock;
    std::string cert, key, ca;
};
NoDestructor<Files> files;

// The library's functions: called only once LoadLibrary has loaded them,
// that is on a context, a session or a channel that exists.
const OpenSSLLibrary& Ssl() { return *OpenSSLLibrary::Get(); }

// Frees the socket channel attached to the session too, but leaves the descriptor open. The
// pointer must become null, because the other methods test it to learn whether a session exists.
void FreeSession(SSL*& session) {
    if (session != nullptr)
        Ssl().SSL_free(session);
    session = nullptr;
}

void FreeContext(SSL_CTX*& context) {
    if (context != nullptr)
        Ssl().SSL_CTX_free(context);
    context = nullptr;
}

void Trace(const char* fmt, ...) OS_PRINTF(1, 2);
void Trace(const char* fmt, ...) {
    if (Console == nullptr || SSLInfo::ssl_debug.load() == 0)
        return;
    va_list args;
    va_start(args, fmt);
    Console->vPrint(fmt, args);
    va_end(args);
}

// Logs and empties OpenSSL's error queue of the calling thread.
void LogQueue(const char* where) {
    // Fail also comes here when the library could not be loaded, and then there are no functions
    // to call.
    if (!OpenSSLLibrary::Loaded())
        return;
    char text[256];
    for (unsigned long e; (e = Ssl().ERR_get_error()) != 0;) {
        Ssl().ERR_error_string_n(e, text, sizeof text);
        os_print("SSL/TLS (0x%08lx): %s: %s", e, where, text);
    }
}

// No one is there to type a pass phrase: an encrypted private key cannot be used.
int RefusePassphrase(char*, int, int, void*) { return 0; }

// WANT_READ, SSL and SYSCALL have no name here because Error deals with them before it asks for
// one.
const char* CodeName(int code) {
    switch (code) {
    case SSL_ERROR_NONE: return "NONE";
    case SSL_ERROR_WANT_WRITE: return "WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "WANT_X509_LOOKUP";
    case SSL_ERROR_ZERO_RETURN: return "ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "WANT_ACCEPT";
    default: return "UNKNOWN";
    }
}

// A certificate lists addresses and host names in separate entries, so NamesPeer has to know which
// of the two it was given.
bool IsAddress(const std::string& name) {
    uint32_t v4 = 0;
    unsigned char v6[sizeof(in6_addr)];
    return ReadDottedIPv4(name, &v4) || inet_pton(AF_INET6, name.c_str(), v6) == 1;
}

// Whether the certificate is for the host name or address the caller expects.
bool NamesPeer(X509* cert, const std::string& expected) {
    if (IsAddress(expected))
        return Ssl().X509_check_ip_asc(cert, expected.c_str(), 0) == 1;
    // The flag accepts a wildcard only where the star fills its whole label. Both checks can also
    // return negative values for errors, so anything but 1 counts as a mismatch.
    return Ssl().X509_check_host(cert, expected.c_str(), expected.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

// OpenSSL's socket channel writes with write(), which raises SIGPIPE when
// the peer has gone; this one sends with MSG_NOSIGNAL, as the rest of the
// socket layer does, and is the socket channel in everything else.
int SendWithoutSignal(BIO* bio, const char* data, int len) {
    const int fd = static_cast<int>(Ssl().BIO_get_fd(bio, nullptr));
    // BIO_sock_should_retry judges a result of 0 or -1 by errno; clearing it first keeps an older
    // value from being taken for this call's.
    errno = 0;
    const int n = static_cast<int>(send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
    // A retry flag left from an earlier stalled send would make a real failure look like
    // WANT_WRITE.
    Ssl().BIO_clear_retry_flags(bio);
    if (n <= 0 && Ssl().BIO_sock_should_retry(n))
        Ssl().BIO_set_retry_write(bio);
    return n;
}

// Borrows every operation but write from the built-in socket method. The control function matters
// most: setting and reading the descriptor both go through it.
BIO_METHOD* MakeSocketChannel() {
    const BIO_METHOD* socket = Ssl().BIO_s_socket();
    BIO_METHOD* method = Ssl().BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (method == nullptr)
        return nullptr;
    Ssl().BIO_meth_set_write(method, SendWithoutSignal);
    Ssl().BIO_meth_set_read(method, Ssl().BIO_meth_get_read(socket));
    Ssl().BIO_meth_set_puts(method, Ssl().BIO_meth_get_puts(socket));
    Ssl().BIO_meth_set_ctrl(method, Ssl().BIO_meth_get_ctrl(socket));
    Ssl().BIO_meth_set_create(method, Ssl().BIO_meth_get_create(socket));
    Ssl().BIO_meth_set_destroy(method, Ssl().BIO_meth_get_destroy(socket));
    return method;
}

// A channel for the descriptor that leaves it open; null when none can be made.
BIO* SocketChannel(int fd) {
    // Made on first use and shared by all sessions; the language lets only one thread initialise
    // it. If that fails, the null is kept and later calls return null as well.
    static BIO_METHOD* const method = MakeSocketChannel();
    BIO* bio = method != nullptr ? Ssl().BIO_new(method) : nullptr;
    if (bio != nullptr)
        Ssl().BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

// Session calls run with io held, so on a blocking descriptor a read that waits for the peer would
// shut out all writers.
void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Stores the names without opening the files: a missing or unusable one shows up first in Setup.
// Contexts built earlier keep what they have loaded.
bool SSLInfo::Initialise(const char* certFile, const char* keyFile, const char* caFile) {
    std::lock_guard<std::mutex> lock(files.value.lock);
    files.value.cert = certFile != nullptr ? certFile : "";
    files.value.key = keyFile != nullptr ? keyFile : "";
    files.value.ca = caFile != nullptr ? caFile : "";
    initialised.store(true);
    return true;
}

// OpenSSL 3 guards its own shared state and seeds its generator from the
// system: loading the library and its texts is all that is left to do, once.
bool SSLInfo::LoadLibrary() {
    // The static keeps the first outcome, failure included, so a library that could not be loaded
    // is not tried again.
    static const bool loaded = [] {
        if (OpenSSLLibrary::Get() == nullptr)
            return false;
        if (Ssl().OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1)
            return true;
        LogQueue("OPENSSL_init_ssl");
        return false;
    }();
    return loaded;
}

SSLInfo::SSLInfo(int descriptor, bool server)
    : descriptor(descriptor), server(server), method(nullptr) {}

// Stop comes before the session is freed because it still sends the closing notification through
// it.
SSLInfo::~SSLInfo() {
    Trace("~SSLInfo %p", static_cast<void*>(this));
    Stop();
    FreeSession(session);
    FreeContext(context);
}

// ---- Context set-up -----------------------------------------------------------------

int SSLInfo::Fail(const char* where) {
    LogQueue(where);
    // With neither session nor context left, a HandshakeStep after a failed Setup ends in kFailed
    // instead of using a half-made context.
    FreeSession(session);
    FreeContext(context);
    return 1;
}

bool SSLInfo::LoadPrivateKey(const std::string& keyFile) {
    // Opened once and judged by what was opened, so the file cannot be
    // swapped between the check and the read.
    const int fd = open(keyFile.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
    // rejects.
    if (fd < 0) {
        os_print("TLSSetup: cannot open private key file %s: %s", keyFile.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        os_print("TLSSetup: private key file %s is not a regular file", keyFile.c_str());
        close(fd);
        return false;
    }
    // One permission bit for group or others is enough to refuse the key: mode 0640 leaves 0040
    // under the mask, 0600 leaves nothing.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        os_print("TLSSetup: private key file %s is open to other users (mode %04o): it must be readable by its "
                 "owner only",
                 keyFile.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        close(fd);
        return false;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    EVP_PKEY* key = Ssl().PEM_read_PrivateKey(file, nullptr, RefusePassphrase, nullptr);
    // Closes fd as well, since the stream has owned it from fdopen on.
    std::fclose(file);
    if (key == nullptr)
        return false;
    const int used = Ssl().SSL_CTX_use_PrivateKey(context, key);
    // The context holds a reference of its own, so this one is given up whether or not the key was
    // accepted.
    Ssl().EVP_PKEY_free(key);
    return used == 1;
}

// Returns 0 with a context ready for the handshake, or 1 after Fail has dropped it. It must come
// before the first HandshakeStep, which makes its session from this context and does not try again
// if there is none.
int SSLInfo::Setup(unsigned long opts, const char* peer) {
    options = opts;
    expectedPeer = peer != nullptr ? peer : "";
    std::string cert, key, ca;
    {
        // Copied as one set, so that a concurrent Initialise cannot mix old and new names; the
        // files themselves are read without the lock.
        std::lock_guard<std::mutex> lock(files.value.lock);
        cert = files.value.cert;
        key = files.value.key;
        ca = files.value.ca;
    }
    FreeContext(context);
    if (!LoadLibrary())
        return Fail("OPENSSL_init_ssl");
    method = server ? Ssl().TLS_server_method() : Ssl().TLS_client_method();
    Ssl().ERR_clear_error();
    context = Ssl().SSL_CTX_new(method);
    if (context == nullptr)
        return Fail("SSL_CTX_new");
    Ssl().SSL_CTX_set_default_passwd_cb(context, RefusePassphrase);
    // Partial writes let SSL_write return after taking some of the data. The second mode lets a
    // retry pass the same bytes from another address, which OpenSSL otherwise rejects as a bad
    // retry.
    Ssl().SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    Trace("TLSSetup: using private key %s and certificate file %s", key.c_str(), cert.c_str());
    if (!LoadPrivateKey(key))
        return Fail("SSL_CTX_use_PrivateKey_file");
    if (Ssl().SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1)
        return Fail("SSL_CTX_use_certificate_chain_file");
    // Possible only once both are loaded: it catches a key that does not belong to the certificate
    // here rather than in the first handshake.
    if (Ssl().SSL_CTX_check_private_key(context) != 1)
        return Fail("SSL_CTX_check_private_key");
    const uint32_t number = ++context_num;
    // The number differs from context to context, so a session agreed under one is not resumed
    // under another that may verify differently. OpenSSL also needs an id context on a server that
    // verifies clients and resumes their sessions.
    if (Ssl().SSL_CTX_set_session_id_context(context, reinterpret_cast<const unsigned char*>(&number),
                                             sizeof number) != 1)
        return Fail("SSL_CTX_set_session_id_context");

    Trace("TLSSetup: srv %d options = %d", server ? 1 : 0, static_cast<int>(options));
    // A client verifies the server in every case; a server asks for a certificate only with
    // kRequireClientCert.
    const bool verify = !server || (options & kRequireClientCert) != 0;
    Trace("TLSSetup: verify = %s %s %s", verify ? "VERIFY_PEER" : "", verify ? "VERIFY_FAIL_IF_NO_PEER_CERT" : "",
          verify ? "" : "VERIFY_NONE");
    // OpenSSL's own verification decides: a peer whose certificate does not
    // chain to the CA file ends the handshake with an alert.
    Ssl().SSL_CTX_set_verify(context, verify ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                             nullptr);
    // Done even when verify is false, so a server that asks for no client certificate still needs
    // a CA file that loads.
    if (Ssl().SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) != 1)
        return Fail("SSL_CTX_load_verify_locations");
    if (!server)
        return 0;
    if ((options & kRequireClientCert) != 0) {
        Trace("TLSSetup: calling SSL_CTX_set_client_CA_list");
        STACK_OF(X509_NAME)* names = Ssl().SSL_load_client_CA_file(ca.c_str());
        // The context takes ownership of the list, so it is not freed here.
        if (names != nullptr)
            Ssl().SSL_CTX_set_client_CA_list(context, names);
        // Catches an unreadable CA file and an empty one alike: either way there is no name to
        // announce to clients, and Setup fails.
        STACK_OF(X509_NAME)* announced = Ssl().SSL_CTX_get_client_CA_list(context);
        if (announced == nullptr || Ssl().OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(announced)) == 0)
            return Fail("SSL_CTX_get_client_CA_list");
    }
    // Ephemeral keys: the library's ECDHE groups, and a Diffie-Hellman group
    // matched to the certificate's strength for peers that want one.
    if (Ssl().SSL_CTX_set_dh_auto(context, 1) != 1)
        return Fail("SSL_CTX_set_dh_auto");
    return 0;
}

// ---- Handshake ----------------------------------------------------------------------

int SSLInfo::HandshakeStep() {
    // A call makes at most one attempt at the handshake and returns what to wait for: kWantRead or
    // kWantWrite. The caller waits for the descriptor and calls again; once established, further
    // calls just repeat kDone.
    if (established.load())
        return kDone;
    // The session is made on the first step, so the time limit runs from here and not from Setup.
    // The flag is set before anything can fail: after a failed start, the next call skips this
    // block, finds no session and returns kFailed.
    if (!handshakeStarted) {
        handshakeStarted = true;
        handshakeStart = os_clock();
        if (context == nullptr)
            return kFailed;
        SetNonBlocking(descriptor);
        std::lock_guard<std::mutex> lock(io);
        Ssl().ERR_clear_error();
        session = Ssl().SSL_new(context);
        if (session == nullptr) {
            LogQueue("SSL_new");
            Trace("TLS %s handshake failed", Role());
            return kFailed;
        }
        Trace("TLS %s: using fd %d", Role(), descriptor);
        // One socket channel, both ways.
        BIO* channel = SocketChannel(descriptor);
        if (channel == nullptr) {
            LogQueue("BIO_new");
            return Abandon();
        }
        // The session takes over the channel. With one pointer for both directions it takes a
        // single reference, and SSL_free releases it.
        Ssl().SSL_set_bio(session, channel, channel);
        if (server)
            Ssl().SSL_set_accept_state(session);
        else
            Ssl().SSL_set_connect_state(session);
    }
    int code;
    {
        std::lock_guard<std::mutex> lock(io);
        if (session == nullptr)
            return kFailed;
        // SSL_get_error also looks at the calling thread's error queue, so an old entry would turn
        // a plain wait into a failure. The reads and writes below empty the queue first for the
        // same reason.
        Ssl().ERR_clear_error();
        const int ret = Ssl().SSL_do_handshake(session);
        if (ret == 1)
            return FinishHandshake();
        code = Error(server ? "SSL_accept" : "SSL_connect", ret);
        if (code == SSL_ERROR_WANT_READ)
            return kWantRead;
        if (code == SSL_ERROR_WANT_WRITE)
            return kWantWrite;
        // Must be read before Abandon frees the session. It tells a rejected certificate apart
        // from other handshake failures.
        const long verified = Ssl().SSL_get_verify_result(session);
        if (verified != X509_V_OK)
            os_print("TLSHandshake: peer verification error: %s", Ssl().X509_verify_cert_error_string(verified));
        return Abandon();
    }
}

// Does not lock io itself, since a second lock by the same thread would deadlock. The session is
// gone afterwards, so callers must not use it again.
int SSLInfo::Abandon() {
    // The session lock is held.
    Trace("TLS %s handshake failed", Role());
    FreeSession(session);
    return kFailed;
}

int SSLInfo::FinishHandshake() {
    // The session lock is held.
    if (!CheckPeer())
        return Abandon();
    os_print("TLS %s: version %s", Role(), Ssl().SSL_get_version(session));
    // Set last, after the peer was checked: from this moment other threads may read and write
    // application data.
    established.store(true);
    return kDone;
}

// Adds to OpenSSL's own verification the rule on self-signed certificates and the match with the
// expected name, and fills peerName on the way. A server that asks for no client certificate
// returns at once and leaves peerName as it was.
bool SSLInfo::CheckPeer() {
    if (server && (options & kRequireClientCert) == 0)
        return true;
    // This call returns a reference of its own; the unique_ptr releases it on each of the returns
    // below.
    std::unique_ptr<X509, decltype(&X509_free)> cert(Ssl().SSL_get1_peer_certificate(session), Ssl().X509_free);
    if (cert == nullptr) {
        os_print("TLSHandshake: the peer sent no certificate");
        LogQueue("SSL_get_peer_certificate");
        return false;
    }
    X509_NAME* subject = Ssl().X509_get_subject_name(cert.get());
    if (subject == nullptr)
        std::strcpy(peerName, "?");
    else
        Ssl().X509_NAME_oneline(subject, peerName, sizeof peerName);
    // X509_NAME_oneline writes at most size - 1 characters, so that length is taken as a sign of a
    // cut name. The dots fill positions size - 4 to size - 2, and the terminating null at size - 1
    // stays.
    if (std::strlen(peerName) == sizeof peerName - 1)
        std::memcpy(peerName + sizeof peerName - 4, "...", 3);
    // A name that starts with a line break becomes empty here and is refused just below.
    if (char* end = std::strchr(peerName, '\n'))
        *end = 0;
    if (peerName[0] == 0) {
        os_print("TLSHandshake: null peer name");
        return false;
    }
    const long verified = Ssl().SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
        os_print("TLSHandshake: peer verification error: %s", Ssl().X509_verify_cert_error_string(verified));
        return false;
    }
    // It verified, so a self-signed certificate is one the CA file holds.
    if (Ssl().X509_self_signed(cert.get(), 0) == 1) {
        if ((options & kRefuseSelfSigned) != 0) {
            os_print("TLSHandshake: peer certificate is self-signed");
            return false;
        }
        Trace("TLSHandshake: peer self-signed certificate verified");
    } else {
        Trace("TLSHandshake: peer certificate verified");
    }
    Trace("TLSHandshake: peer: %s", peerName);
    // The name is compared only when the caller gave Setup a peer; without one, the chain to the
    // CA file decides.
    if (!expectedPeer.empty() && !NamesPeer(cert.get(), expectedPeer)) {
        os_print("TLSHandshake: peer name mismatch\n\texpected: %s\n\tgot:      %s", expectedPeer.c_str(), peerName);
        return false;
    }
    return true;
}

// True for a handshake that was begun, is not done and has passed its limit. It stays true after
// the session is freed, but only the call that still finds one logs and abandons it.
bool SSLInfo::HandshakeExpired() {
    if (!handshakeStarted || established.load())
        return false;
    if (!os_expired(handshakeStart, handshake_timeout.load()))
        return false;
    std::lock_guard<std::mutex> lock(io);
    if (session != nullptr) {
        os_print("TLS %s: no handshake within %u ms", Role(), static_cast<unsigned>(handshake_timeout.load()));
        Abandon();
    }
    return true;
}

// Unsigned subtraction keeps this right when the clock wraps. With a limit of 10000 and 4000 ms
// gone it gives 6000. Past the limit it gives 0, so poll returns at once; a negative value would
// make it wait without end.
int SSLInfo::HandshakeMsLeft() const {
    const uint32_t elapsed = os_clock() - handshakeStart;
    const uint32_t limit = handshake_timeout.load();
    return elapsed < limit ? static_cast<int>(limit - elapsed) : 0;
}

// Blocks the calling thread until the handshake is done (0), or has failed or expired (1). The
// result of poll is not needed: whether the descriptor is ready, the time is up or a signal came,
// the next step finds out by trying.
int SSLInfo::Handshake() {
    for (;;) {
        const int step = HandshakeStep();
        if (step == kDone)
            return 0;
        if (step == kFailed || HandshakeExpired())
            return 1;
        pollfd p{descriptor, static_cast<short>(step == kWantRead ? POLLIN : POLLOUT), 0};
        poll(&p, 1, HandshakeMsLeft());
    }
}

// ---- Data ---------------------------------------------------------------------------

int SSLInfo::TryWrite(const unsigned char* data, int len, bool* wantRead) {
    // A positive result is the number of bytes taken, 0 means offer the same bytes again later,
    // and -1 is final. The flag wantRead is written only after a failed SSL_write, so callers must
    // set it to false beforehand.
    std::lock_guard<std::mutex> lock(io);
    if (!established.load() || session == nullptr)
        return -1;
    Ssl().ERR_clear_error();
    const int n = Ssl().SSL_write(session, data, len);
    if (n > 0)
        return n;
    const int code = Error("SSL_write", n);
    *wantRead = code == SSL_ERROR_WANT_READ;
    return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

// Sends everything (0) or gives up (2). The stall limit counts from the last progress, not from
// the start, so a slow peer that keeps taking data is not cut off. TryWrite drops io between
// rounds, which lets the serving thread read meanwhile.
int SSLInfo::Write(const unsigned char* data, int len) {
    uint32_t progress = os_clock();
    bool waited = false;
    while (len > 0) {
        bool wantRead = false;
        const int n = TryWrite(data, len, &wantRead);
        if (n < 0)
            return 2;
        if (n > 0) {
            // Partial writes are on: the rest follows in the next round.
            if (n < len)
                Trace("SSL_write: len %d ret %d", len, n);
            // A TLS record carries at most 16384 bytes: if the first round takes that much of
            // 20000, data moves on by 16384 and 3616 remain.
            data += n;
            len -= n;
            progress = os_clock();
            continue;
        }
        if (!waited)
            Trace(wantRead ? "SSL_write: WANT_READ" : "SSL_write: WANT_WRITE");
        waited = true;
        if (os_expired(progress, kWriteStallMs)) {
            os_print("SSL_write: no progress for %u ms, giving up", static_cast<unsigned>(kWriteStallMs));
            return 2;
        }
        // Wanting to read: the serving thread reads what the peer sends, so
        // a short sleep is all this side can do.
        pollfd p{descriptor, static_cast<short>(wantRead ? 0 : POLLOUT), 0};
        // With no events asked for, poll reports only errors and hang-ups and otherwise sleeps its
        // 10 ms. Asking for POLLOUT while the session wants to read would return at once on a
        // writable socket and spin.
        poll(&p, 1, kWriteStepMs);
    }
    return 0;
}

// Takes over buf and frees it whether the write succeeded or not, so the caller must not use it
// afterwards. The result 2 stands for a null buffer, a session that is not established and a
// failed write alike.
int SSLInfo::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 2;
    const int result = established.load() ? Write(buf->data, buf->length) : 2;
    buf->Free();
    return result;
}

// Returns 0 with a buffer when data came, 0 with null when there is nothing to deliver now, and
// otherwise an OpenSSL error code that ends the connection's reading. Running out of buffers
// counts as nothing now: the data stays unread until a later call.
int SSLInfo::Recv(OSBuf** out) {
    *out = nullptr;
    OSBuf* buf = OSBuf::TryAlloc(kRecvRoom + kRecvMax);
    if (buf == nullptr)
        return 0;
    // The read goes to the end of the area, so that headers can be put in front without copying.
    // In an area of 1650 bytes it starts at offset 50; a larger area leaves more room.
    unsigned char* into = buf->area + buf->size - kRecvMax;
    int n, code = SSL_ERROR_SSL, err = 0;
    {
        std::lock_guard<std::mutex> lock(io);
        if (!established.load() || session == nullptr) {
            buf->Free();
            return SSL_ERROR_SSL;
        }
        Ssl().ERR_clear_error();
        n = Ssl().SSL_read(session, into, kRecvMax);
        // Kept for the switch below, because freeing the buffer may change errno before it is
        // looked at.
        err = errno;
        if (n <= 0)
            code = Error("SSL_read", n);
    }
    if (n > 0) {
        buf->data = into;
        buf->length = static_cast<unsigned short>(n);
        *out = buf;
        return 0;
    }
    buf->Free();
    switch (code) {
    case SSL_ERROR_WANT_READ:
        return 0;
    case SSL_ERROR_WANT_WRITE:
        // What the session must write goes out with the next read or write.
        os_print("SSL_read: WANT_WRITE");
        return 0;
    case SSL_ERROR_SYSCALL:
        // The read found nothing or was interrupted by a signal; the session is still good.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return 0;
        os_print("SSLInfo::Recv SSL_read: SSL_ERROR_SYSCALL errno %d", err);
        return SSL_ERROR_SYSCALL;
    // The peer's orderly close, SSL_ERROR_ZERO_RETURN, comes out here too, so the caller can tell
    // it from a failure by its code.
    default:
        return code;
    }
}

// Needed because polling the descriptor does not show bytes already decrypted. From a record of
// 4000 bytes one Recv takes 1600, and 2400 wait inside the session although the socket may have
// nothing left to read.
bool SSLInfo::Pending() {
    std::lock_guard<std::mutex> lock(io);
    return established.load() && session != nullptr && Ssl().SSL_pending(session) > 0;
}

// Must follow the failed call directly, on the same thread and with io held: the code depends on
// that thread's error queue, and errno is saved before anything can change it. A missing session
// counts as SSL_ERROR_SSL.
int SSLInfo::Error(const char* where, int ret) {
    const int err = errno;
    const int code = session != nullptr ? Ssl().SSL_get_error(session, ret) : SSL_ERROR_SSL;
    switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // Not errors: the descriptor must become ready first.
        break;
    case SSL_ERROR_SSL:
        LogQueue(where);
        break;
    case SSL_ERROR_SYSCALL: {
        const unsigned long queued = Ssl().ERR_get_error();
        if (queued != 0)
            os_print("SSL %p %s ERROR_SYSCALL ERR %lu", static_cast<void*>(session), where, queued);
        else if (ret == -1)
            os_print("SSL %p %s ERROR_SYSCALL ERR -1 BIO errno %d", static_cast<void*>(session), where, err);
        else
            os_print("SSL %p %s ERROR_SYSCALL EOF", static_cast<void*>(session), where);
        break;
    }
    default:
        os_print("SSL %p %s error %d %s", static_cast<void*>(session), where, code, CodeName(code));
        break;
    }
    // Logging may have changed errno, so the caller gets back the value the failed call left.
    errno = err;
    return code;
}

void SSLInfo::Stop() {
    std::lock_guard<std::mutex> lock(io);
    // The exchange lets the shutdown run once, so the destructor can call Stop after an explicit
    // one. It also closes the data calls: they test established under the same lock and fail from
    // now on, while the session itself lives until the destructor.
    if (!established.exchange(false) || session == nullptr)
        return;
    Trace("SSLInfo::Stop calling SSL_shutdown");
    Ssl().ERR_clear_error();
    // The second call takes the peer's notification only if it is already
    // there: the descriptor is non-blocking, nothing waits for it.
    if (Ssl().SSL_shutdown(session) == 0)
        Ssl().SSL_shutdown(session);
    // What the shutdown left in the thread's queue must not be taken for an error of whatever uses
    // OpenSSL next on this thread.
    Ssl().ERR_clear_error();
}
