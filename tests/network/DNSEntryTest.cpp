#include "network/DNSEntry.h"

#include "tests/network/SocketTestSupport.h"
#include "tests/support/NetTestEnvironment.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>

namespace {

int Entries(const char* name) {
    CriticalSectionLock lock(DNSEntry::cs);
    int n = 0;
    OSListIterator it(&DNSEntry::entries);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        n += o->IsKey(name) ? 1 : 0;
    return n;
}

// A socket that takes the place in memory of the last one deleted, as the
// allocator often does with a freed block of the same size (though not under
// AddressSanitizer): the case in which a socket's address cannot tell a
// successor from the socket that asked.
class ReusedSocket : public AsyncSocket {
public:
    ReusedSocket() : AsyncSocket(true) {}
    static void* operator new(size_t size) {
        void* at = slot.exchange(nullptr);
        return at != nullptr ? at : ::operator new(size);
    }
    static void operator delete(void* at) { ::operator delete(slot.exchange(at)); }
    // Gives back the place kept for the next one.
    static void Forget() { ::operator delete(slot.exchange(nullptr)); }

private:
    static std::atomic<void*> slot;
};

std::atomic<void*> ReusedSocket::slot{nullptr};

bool Resolved(const char* name) {
    CriticalSectionLock lock(DNSEntry::cs);
    auto* entry = static_cast<DNSEntry*>(DNSEntry::entries.Find(name));
    return entry != nullptr && entry->resolved;
}

TEST(DNSEntryTest, LookupsOfOneNameInAnyCaseShareOneEntry) {
    ScopedHostLookup lookup({{"case.test", 0x0A000001}}, true);
    EXPECT_EQ(DNSEntry::Lookup("Case.Test", nullptr), 0u);
    EXPECT_EQ(DNSEntry::Lookup("case.TEST", nullptr), 0u);
    EXPECT_EQ(Entries("case.test"), 1);
    lookup.Release();
    ASSERT_TRUE(WaitUntil([] { return DNSEntry::Lookup("CASE.test", nullptr) == 0x0A000001u; }));
    EXPECT_EQ(lookup.Started(), 1);
    // Gone once any delivery still pending for it is done.
    DNSEntry::Clear("case.test");
    EXPECT_TRUE(WaitUntil([] { return Entries("case.test") == 0; }));
}

TEST(DNSEntryTest, AFailedNameIsAskedAgainAndAResolvedOneNever) {
    ScopedHostLookup lookup({{"found.test", 0x0A000002}});
    EXPECT_EQ(DNSEntry::Lookup("gone.test", nullptr), 0u);
    // The failure is forgotten once delivered, so the next lookup asks again.
    ASSERT_TRUE(WaitUntil([] { return Entries("gone.test") == 0; }));
    EXPECT_EQ(DNSEntry::Lookup("gone.test", nullptr), 0u);
    ASSERT_TRUE(WaitUntil([&] { return lookup.Started() == 2; }));

    ASSERT_TRUE(WaitUntil([] { return DNSEntry::Lookup("found.test", nullptr) != 0; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DNSEntry::Lookup("found.test", nullptr), 0x0A000002u);
    WaitUntil([] { return Entries("gone.test") == 0; });
    EXPECT_EQ(lookup.Asked(), (std::vector<std::string>{"gone.test", "gone.test", "found.test"}));
    DNSEntry::Clear("found.test");
}

TEST(DNSEntryTest, ClearMakesTheNextLookupAskAgain) {
    ScopedHostLookup lookup({{"clear.test", 0x0A000003}});
    ASSERT_TRUE(WaitUntil([] { return DNSEntry::Lookup("clear.test", nullptr) != 0; }));
    DNSEntry::Clear("CLEAR.test");
    EXPECT_EQ(DNSEntry::Lookup("clear.test", nullptr), 0u);
    ASSERT_TRUE(WaitUntil([] { return DNSEntry::Lookup("clear.test", nullptr) != 0; }));
    EXPECT_EQ(lookup.Started(), 2);
    DNSEntry::Clear("clear.test");
}

TEST(DNSEntryTest, AFailedNameAskedForAgainBeforeDeliveryIsNotDeletedUnderTheResolver) {
    ScopedHostLookup lookup({});
    // The result delivery runs on the thread that started the socket layer;
    // held there, the failure waits undelivered.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    NetTestEnvironment::InitThread().Post([held] { held.wait(); });
    DNSEntry::Lookup("flaky.test", nullptr);
    ASSERT_TRUE(WaitUntil([] { return Resolved("flaky.test"); }));
    // Asked for again: the entry goes back to the resolver, which holds it.
    lookup.Hold();
    DNSEntry::Lookup("flaky.test", nullptr);
    ASSERT_TRUE(WaitUntil([&] { return lookup.Started() == 2; }));
    release.set_value();
    NetTestEnvironment::InitThread().Run([] {});
    EXPECT_EQ(Entries("flaky.test"), 1) << "the entry in the resolver's hands stays";
    lookup.Release();
    EXPECT_TRUE(WaitUntil([] { return Entries("flaky.test") == 0; }));
}

// ---- Sockets waiting on a name ---------------------------------------------------------

using ResolveTest = SocketFixture;

TEST_F(ResolveTest, EverySocketWaitingOnOneNameConnectsWhenItResolves) {
    ScopedHostLookup lookup({{"pbx.test", kLoopback}}, true);
    PlainSocket server = PlainSocket::Listener();
    Recorder& first = NewLayer();
    Recorder& second = NewLayer();
    owner.Run([&] {
        for (Recorder* layer : {&first, &second}) {
            AsyncSocket* s = Make(layer);
            ASSERT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
            EXPECT_EQ(s->Connect("pbx.test", server.Port()), 0);
            s->DataIndication(Buffer(layer == &first ? "one" : "two"));
        }
    });
    EXPECT_EQ(Entries("pbx.test"), 1);
    lookup.Release();
    ASSERT_TRUE(WaitUntil([&] { return first.EventText() == "connect" && second.EventText() == "connect"; }))
        << first.EventText() << " / " << second.EventText();
    PlainSocket a = server.Accept(), b = server.Accept();
    const std::string got = a.ReadExactly(3, 60000) + b.ReadExactly(3, 60000);
    EXPECT_TRUE(got == "onetwo" || got == "twoone") << got;
    EXPECT_EQ(lookup.Started(), 1);

    // A name in the cache connects at once, without asking again.
    Recorder& third = NewLayer();
    owner.Run([&] {
        AsyncSocket* s = Make(&third);
        ASSERT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
        s->Connect("PBX.test", server.Port());
    });
    EXPECT_TRUE(WaitUntil([&] { return third.EventText() == "connect"; }));
    EXPECT_EQ(lookup.Started(), 1);
    DNSEntry::Clear("pbx.test");
}

TEST_F(ResolveTest, EverySocketWaitingOnANameThatDoesNotResolveIsToldOnItsOwnThread) {
    ScopedHostLookup lookup({}, true);
    Recorder& first = NewLayer();
    Recorder& second = NewLayer();
    std::atomic<int> offThread{0};
    const pthread_t ownerThread = owner.Handle();
    for (Recorder* layer : {&first, &second})
        layer->onDisconnect = [&] { offThread += pthread_equal(pthread_self(), ownerThread) ? 0 : 1; };
    owner.Run([&] {
        for (Recorder* layer : {&first, &second}) {
            AsyncSocket* s = Make(layer);
            ASSERT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
            s->DataIndication(Buffer("lost"));
            s->Connect("nowhere.test", 5060);
        }
    });
    lookup.Release();
    ASSERT_TRUE(WaitUntil([&] { return !first.Events().empty() && !second.Events().empty(); }));
    EXPECT_EQ(first.EventText(), "disconnect 3 0");
    EXPECT_EQ(second.EventText(), "disconnect 3 0");
    EXPECT_EQ(offThread.load(), 0);
    EXPECT_TRUE(TestConsole().Contains("AsyncSocket::DNSResult - couldn't resolve host nowhere.test"));
    owner.Run([&] {
        for (AsyncSocket* s : sockets)
            EXPECT_EQ(s->descriptor.load(), -1);
    });
}

TEST_F(ResolveTest, ASocketFreedWhileItWaitsIsNotToldNorIsItsSuccessor) {
    ScopedHostLookup lookup({{"late.test", kLoopback}}, true);
    PlainSocket server = PlainSocket::Listener();
    Recorder& gone = NewLayer();
    Recorder& later = NewLayer();
    Recorder& waiting = NewLayer();
    AsyncSocket* successor = nullptr;
    int idle = -1;
    owner.Run([&] {
        AsyncSocket* s = Adopt(new ReusedSocket(), &gone);
        ASSERT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
        s->Connect("late.test", server.Port());
        Forget(s);
        s->Free();
        successor = Adopt(new ReusedSocket(), &later);
        ASSERT_EQ(static_cast<void*>(successor), static_cast<void*>(s)) << "the successor is where the freed one was";
        ASSERT_EQ(successor->Create(SOCK_STREAM, 0, 0, false), 0);
        idle = successor->state.load();
        AsyncSocket* other = Make(&waiting);
        ASSERT_EQ(other->Create(SOCK_STREAM, 0, 0, false), 0);
        other->Connect("late.test", server.Port());
    });
    ReusedSocket::Forget();
    lookup.Release();
    // The answer goes to the freed socket's place before it goes to the other
    // waiter, and both are handed to the owner thread in that order: once the
    // other one has connected and the owner has run what was queued behind
    // it, a wrong delivery would have started the successor's connect.
    ASSERT_TRUE(WaitUntil([&] { return waiting.EventText() == "connect"; }));
    owner.Run([&] { EXPECT_EQ(successor->state.load(), idle) << "the successor was not told"; });
    EXPECT_EQ(later.EventText(), "");
    EXPECT_EQ(gone.EventText(), "");
    DNSEntry::Clear("late.test");
}

}  // namespace
