/*
 * Turns host names into IPv4 addresses on one background thread and remembers them in a cache.
 * Lookup returns a cached address, or puts the entry on the pending list and signals the event;
 * Thread takes the entry, runs host_lookup without a lock, stores the result and fires the
 * trigger; Callback then tells the sockets that waited and deletes names that got no address. The
 * resolver lock guards both lists and the entries' flags, which show who may still use an entry.
 * StartThread creates the event before the thread that waits on it.
 */
#include "network/DNSEntry.h"

#include "kernel/KernelCfg.h"
#include "kernel/KernelEvent.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cerrno>

namespace {
// The resolver thread uses the cache until the process ends.
NoDestructor<OSIndirectList> cache;
NoDestructor<OSIndirectList> waiting_list;
NoDestructor<CRITICAL_SECTION> resolver_lock;
}  // namespace

OSIndirectList& DNSEntry::entries = cache.value;
OSIndirectList& DNSEntry::pending = waiting_list.value;
CRITICAL_SECTION& DNSEntry::cs = resolver_lock.value;
std::atomic<bool> DNSEntry::csinit{false};
int DNSEntry::event = 0;
pthread_t DNSEntry::thread{};
// Set once the thread has been created and taken back with an exchange in StopThread, so only one
// caller joins. stop is the request to the thread, stopped its last word before it returns.
std::atomic<bool> DNSEntry::threadRunning{false};
std::atomic<bool> DNSEntry::stop{false};
std::atomic<bool> DNSEntry::stopped{false};
std::atomic<int> DNSEntry::trace{1};
std::atomic<DNSEntry::HostLookupFn> DNSEntry::host_lookup{&DNSEntry::SystemHostLookup};

namespace {

void Trace(int level, const char* fmt, ...) OS_PRINTF(2, 3);
void Trace(int level, const char* fmt, ...) {
    if (DNSEntry::trace.load() < level || Console == nullptr)
        return;
    va_list args;
    va_start(args, fmt);
    Console->vPrint(fmt, args);
    va_end(args);
}

// One byte of a host-order address: for 0xC0A80105 the shifts 24, 16, 8 and 0 give 192, 168, 1 and
// 5.
unsigned Octet(unsigned long address, int shift) { return static_cast<unsigned>((address >> shift) & 0xFF); }

}  // namespace

DNSEntry::DNSEntry(const char* name, AsyncSocket* socket) : name(name) {
    if (socket != nullptr)
        AddWaiter(socket);
}

bool DNSEntry::IsKey(const char* key) { return key != nullptr && strcasecmp(name.c_str(), key) == 0; }

// The caller holds the resolver lock. The generation is compared, not the pointer, because a new
// socket may get the address of a freed one; a socket that asks twice is told once.
void DNSEntry::AddWaiter(AsyncSocket* socket) {
    for (const Waiter& w : waiting) {
        if (w.generation == socket->generation)
            return;
    }
    waiting.push_back(Waiter{socket, socket->generation});
}

DNSEntry* DNSEntry::Find(const char* name) { return static_cast<DNSEntry*>(entries.Find(name)); }

// Call with the resolver lock held. Both flags change under it, so Busy stays true from queueing
// until the result is stored.
DNSEntry* DNSEntry::TakeNextPending() {
    auto* entry = static_cast<DNSEntry*>(pending.FirstObject());
    if (entry != nullptr) {
        pending.Remove(entry);
        entry->queued = false;
        entry->inFlight = true;
    }
    return entry;
}

unsigned long DNSEntry::Lookup(const char* name, AsyncSocket* socket) {
    if (name == nullptr || *name == 0)
        return 0;
    if (!csinit.load())
        AsyncSocket::Init();
    Trace(2, "DNSEntry::Lookup - '%s'", name);
    unsigned long address;
    {
        CriticalSectionLock lock(cs);
        DNSEntry* entry = Find(name);
        if (entry == nullptr) {
            entry = new DNSEntry(name, nullptr);
            entries.Append(entry);
        }
        // Zero covers a new name, one still being looked up and one whose address Clear has
        // forgotten.
        if (entry->address == 0) {
            if (socket != nullptr)
                entry->AddWaiter(socket);
            // A busy entry is not queued a second time: sockets that ask for the same name
            // meanwhile share one lookup.
            if (!entry->Busy()) {
                Trace(1, "DNSEntry::Lookup - '%s' adding to pending list...", name);
                entry->queued = true;
                pending.Append(entry);
                SetEvent(event);
            }
        }
        address = entry->address;
    }
    Trace(2, "DNSEntry::Lookup - '%s' returning %u.%u.%u.%u", name, Octet(address, 24), Octet(address, 16),
          Octet(address, 8), Octet(address, 0));
    return address;
}

unsigned long DNSEntry::SystemHostLookup(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type is asked for, so that getaddrinfo does not list the same address once for
    // each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    unsigned long address = 0;
    if (found->ai_addr != nullptr && found->ai_addr->sa_family == AF_INET)
        address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return address;
}

void* DNSEntry::Thread(void*) {
    pthread_setname_np(pthread_self(), "DNSEntry");
    while (!stop.load()) {
        DNSEntry* entry;
        std::string name;
        {
            CriticalSectionLock lock(cs);
            entry = TakeNextPending();
            if (entry != nullptr)
                name = entry->name;
        }
        if (entry == nullptr) {
            // Waits without the lock, so that Lookup can queue a name. After waking, the loop
            // tests stop and the list again, and it empties the list before it waits once more.
            WaitForSingleObject(event, INFINITE);
            continue;
        }
        // No lock is held through the lookup, which may take seconds; the
        // entry stays because an entry in flight is never deleted.
        Trace(1, "DNSEntry::Thread - '%s' requesting...", name.c_str());
        const unsigned long address = host_lookup.load()(name.c_str());
        {
            CriticalSectionLock lock(cs);
            entry->inFlight = false;
            entry->address = address;
            if (address != 0)
                Trace(1, "DNSEntry::Thread - '%s' address %u.%u.%u.%u found", name.c_str(), Octet(address, 24),
                      Octet(address, 16), Octet(address, 8), Octet(address, 0));
            // Kept apart from address, which Clear may set to 0 before Callback runs: the waiting
            // sockets still get the address that was found.
            entry->answer = address;
            // Appended, not assigned: sockets from an earlier lookup may not have been told yet,
            // and they then get this newer answer.
            entry->answered.insert(entry->answered.end(), entry->waiting.begin(), entry->waiting.end());
            entry->waiting.clear();
            entry->resolved = true;
        }
        if (AsyncSocket::dnstrigger != nullptr)
            AsyncSocket::dnstrigger->Fire();
    }
    stopped.store(true);
    return nullptr;
}

void DNSEntry::Callback(OSObj*, void*, unsigned long) {
    // Re-armed first: a result that arrives while this runs fires it again.
    AsyncSocket::dnstrigger->Clear();
    CriticalSectionLock lock(cs);
    OSListIterator it(&entries);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* entry = static_cast<DNSEntry*>(o);
        if (!entry->resolved)
            continue;
        entry->resolved = false;
        std::vector<Waiter> told;
        told.swap(entry->answered);
        {
            CriticalSectionLock registry(AsyncSocket::cs);
            for (const Waiter& w : told)
                AsyncSocket::TellResolved(w.socket, w.generation, entry->name, entry->answer);
        }
        // A name asked for again meanwhile is the resolver's again: it stays.
        if (entry->address == 0 && !entry->Busy()) {
            Trace(1, "DNSEntry::Callback - '%s' address not found, deleting entry", entry->name.c_str());
            entries.Remove(entry);
            delete entry;
        }
    }
}

void DNSEntry::Clear(const char* name) {
    if (name == nullptr || !csinit.load())
        return;
    CriticalSectionLock lock(cs);
    DNSEntry* entry = Find(name);
    if (entry == nullptr)
        return;
    // The pending list or the resolver thread may still point to a busy entry, and a resolved one
    // has sockets to tell, so neither can be deleted here.
    if (entry->Busy() || entry->resolved) {
        // Still in the resolver's hands or not yet delivered: forgetting the
        // address makes the next lookup ask again.
        entry->address = 0;
        return;
    }
    entries.Remove(entry);
    delete entry;
}

bool DNSEntry::StartThread() {
    if (threadRunning.load())
        return true;
    // Both flags are reset before the thread exists, since it reads stop as soon as it runs.
    stop.store(false);
    stopped.store(false);
    if (event == 0)
        event = CreateEvent(nullptr, false, false, nullptr);
    for (;;) {
        const int err = pthread_create(&thread, &std_thread_attr, Thread, nullptr);
        if (err == 0)
            break;
        os_print("DNSEntry::StartThread failed %d", err);
        // A passing shortage of resources is tried again every 10 ms, without a limit; any other
        // error gives up.
        if (err != EAGAIN && err != EINTR)
            return false;
        Sleep(10);
    }
    threadRunning.store(true);
    return true;
}

void DNSEntry::StopThread() {
    if (!threadRunning.exchange(false))
        return;
    // stop is set before the event, so that the woken thread sees it. A lookup already running
    // must return first, so this can take as long as that lookup.
    stop.store(true);
    SetEvent(event);
    while (!stopped.load())
        Sleep(10);
    pthread_join(thread, nullptr);
    CriticalSectionLock lock(cs);
    // The pending list is emptied first, as it refers to entries that the loop below deletes.
    pending.Flush();
    while (auto* entry = static_cast<DNSEntry*>(entries.FirstObject())) {
        entries.Remove(entry);
        delete entry;
    }
}
