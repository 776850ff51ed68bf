#pragma once
// DNSEntry: one host name in the process-wide name cache, served by the one
// resolver thread, so that no protocol thread ever blocks in a name lookup.
// Lookup answers from the cache at once, or 0 while the resolver works; each
// socket that asked while the name was unknown is told the result later, on
// its own thread (AsyncSocket::DNSResult).
//
// Threads: Lookup and Clear run on any thread; the resolver thread
// ("DNSEntry::Thread") alone makes the blocking system lookup, holding no
// lock; Callback runs where AsyncSocket::dnstrigger runs (the thread that
// first initialised the socket layer). The resolver lock guards the cache,
// the pending list and every entry's fields; it is taken before the socket
// registry lock. The cache owns its entries.

#include "kernel/CriticalSection.h"
#include "kernel/OSCallback.h"
#include "kernel/OSLink.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class AsyncSocket;

class DNSEntry : public OSListObj {
public:
    // The blocking lookup the resolver thread makes: the first IPv4 address
    // (host order) of the name, 0 when it has none. A seam: tests put a
    // lookup of their own here so that no name query leaves the machine.
    using HostLookupFn = unsigned long (*)(const char* name);

    DNSEntry(const char* name, AsyncSocket* socket);
    ~DNSEntry() override = default;

    // Names compare without regard to case.
    bool IsKey(const char* key) override;

    // The cached address (host order), or 0 when it is not known yet: the
    // name then waits for the resolver, and socket, when given, is told the
    // result.
    static unsigned long Lookup(const char* name, AsyncSocket* socket);
    // Starts the resolver thread when none runs; false when it cannot start.
    static bool StartThread();
    // Stops the resolver thread and empties the cache.
    static void StopThread();

    static void* Thread(void*);
    // The result delivery: tells the waiting sockets and forgets failed names.
    static void Callback(OSObj*, void*, unsigned long);
    // Forgets the name, so that the next lookup resolves it again.
    static void Clear(const char* name);
    // The system's lookup (getaddrinfo), the default of host_lookup.
    static unsigned long SystemHostLookup(const char* name);

    std::string name;
    unsigned long address = 0;  // host order; 0 while unknown
    bool resolved = false;      // a result waits for Callback
    bool queued = false;        // on the pending list
    bool inFlight = false;      // the resolver thread is looking it up

    // A socket that asked, and the generation that tells whether it is
    // still the same live socket when the answer comes.
    struct Waiter {
        AsyncSocket* socket;
        uint64_t generation;
    };
    std::vector<Waiter> waiting;   // asked while the name was unknown
    std::vector<Waiter> answered;  // to be told the latest result
    unsigned long answer = 0;      // the result the answered sockets get

    static OSIndirectList& entries;
    static OSIndirectList& pending;
    static CRITICAL_SECTION& cs;
    static std::atomic<bool> csinit;
    static int event;
    static pthread_t thread;
    static std::atomic<bool> threadRunning;
    static std::atomic<bool> stop;
    static std::atomic<bool> stopped;
    static std::atomic<int> trace;
    static std::atomic<HostLookupFn> host_lookup;

private:
    // Queued or being looked up: the resolver still holds the entry.
    bool Busy() const { return queued || inFlight; }
    void AddWaiter(AsyncSocket* socket);
    static DNSEntry* Find(const char* name);
    static DNSEntry* TakeNextPending();
};
