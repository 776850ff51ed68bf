#pragma once
// SSLInfo: one TLS session over one connected stream descriptor, the secure
// partner links' protection. It sets up a client or server context from the
// station's certificate chain, private key and CA files (settings, handed to
// Initialise), runs the handshake, judges the peer, and then encrypts what
// the socket sends and decrypts what it receives.
//
// Peers are verified against the CA file: a certificate that does not chain
// to it (a self-signed one included, unless that very certificate is in the
// file) ends the handshake. A caller that names the peer it expects (a host
// name or an address) has the certificate checked for that name too. The
// descriptor runs non-blocking under the session, so no handshake, read or
// write waits without a bound.
//
// Threads: the handshake runs on one thread at a time, step by step on the
// socket's serving thread or whole on the caller's (Handshake); afterwards
// DataIndication may be called on any thread while Recv runs on the serving
// thread. Every call into the session's OpenSSL state is serialised by the
// session's own lock; waits happen outside it. The session owns its context
// and its OpenSSL session, never the descriptor.

#include "kernel/OSConsole.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class OSBuf;

class SSLInfo {
public:
    // Option bits of Setup.
    static constexpr unsigned long kRequireClientCert = 1;  // a server asks for one and fails without
    static constexpr unsigned long kRefuseSelfSigned = 2;

    // Results of HandshakeStep.
    enum Step : int { kDone = 0, kFailed = 1, kWantRead = 2, kWantWrite = 3 };

    // Records the three file names (on every call) and makes TLS available.
    // The library itself, with its texts (some 2 MB), is loaded by the first
    // Setup, so a station that never starts TLS never pays for it.
    static bool Initialise(const char* certFile, const char* keyFile, const char* caFile);
    static bool Initialised() { return initialised.load(); }

    SSLInfo(int descriptor, bool server);
    ~SSLInfo();
    SSLInfo(const SSLInfo&) = delete;
    SSLInfo& operator=(const SSLInfo&) = delete;

    // Builds the context; 0 on success, 1 on failure (logged).
    int Setup(unsigned long options, const char* peerName);
    // The whole handshake on the calling thread, waiting for the descriptor
    // as it needs, at most handshake_timeout ms in all; 0 on success, 1 on
    // failure.
    int Handshake();
    // One step of the handshake that never waits: done, failed, or what the
    // descriptor must become (readable, writable) before the next step. The
    // first step starts the handshake's clock.
    int HandshakeStep();
    // Whether the handshake has run longer than handshake_timeout; logs it
    // and ends the handshake then.
    bool HandshakeExpired();
    // What is left of the handshake's time, in ms.
    int HandshakeMsLeft() const;
    bool Established() const { return established.load(); }
    // The peer certificate's subject in one-line form, empty before it is known.
    const char* PeerName() const { return peerName; }

    // Encrypts and sends the buffer's payload (Write); the buffer is always
    // released. 0 when all was sent, 2 when the session is not established or
    // sending failed.
    int DataIndication(OSBuf* buf);
    // Encrypts and sends len bytes, waiting while the descriptor is full, but
    // giving up after kWriteStallMs without progress. 0 when all was sent, 2
    // when the session is not established or sending failed.
    int Write(const unsigned char* data, int len);
    // Sends what the descriptor takes now of len bytes, never waiting. The
    // bytes taken, 0 when it must wait (then *wantRead says for what), or -1
    // when the session is broken (logged).
    int TryWrite(const unsigned char* data, int len, bool* wantRead);
    // Reads decrypted data: 0 with *out a buffer of what was read; 0 with
    // *out null when nothing can be read now; otherwise the OpenSSL error code
    // (the session is broken) and *out is not set.
    int Recv(OSBuf** out);
    // Whether decrypted bytes wait in the session that no descriptor
    // readiness will announce.
    bool Pending();
    // The OpenSSL error code of result ret of the operation named where,
    // logged; called under the session's lock, right after that operation.
    int Error(const char* where, int ret);
    // Closes an established session with TLS's close notification, without
    // waiting for the peer's.
    void Stop();

    // A handshake that is not done within this many ms fails: no silent peer
    // holds a connection (or a thread) for longer.
    static std::atomic<uint32_t> handshake_timeout;
    // A write that makes no progress for this long gives up.
    static constexpr uint32_t kWriteStallMs = 5000;
    // Trace switch of the TLS layer; on from the start.
    static std::atomic<int> ssl_debug;

private:
    // Loads OpenSSL and its texts on first use; false when it cannot be.
    static bool LoadLibrary();
    // Logs the error queue and releases context and session; 1.
    int Fail(const char* where);
    // Releases the session of a failed handshake; kFailed.
    int Abandon();
    int FinishHandshake();
    bool CheckPeer();
    bool LoadPrivateKey(const std::string& keyFile);
    const char* Role() const { return server ? "accept" : "connect"; }

    const int descriptor;
    const bool server;
    const SSL_METHOD* method;
    SSL_CTX* context = nullptr;
    SSL* session = nullptr;
    char peerName[256] = {};
    unsigned long options = 0;
    std::string expectedPeer;
    std::atomic<bool> established{false};
    bool handshakeStarted = false;
    uint32_t handshakeStart = 0;
    std::mutex io;

    static std::atomic<bool> initialised;
    static std::atomic<uint32_t> context_num;
};
