// The user's speed dials and the presence poll against two directory
// servers standing for two PBX modules, slapd on 127.0.0.1 and on
// 127.0.0.2: the order of the keys with their park slots, short codes and
// lamps; a poll that finds who is registered and located, with message
// counts and the calls of the modules; a module that cannot be reached; and
// the interface thread's messages running while the poll waits for a slow
// directory. The poll's timer runs on the clock seam.

#include "app/call/Blf.h"
#include "app/call/PAMsgLock.h"
#include "app/call/SpeedDialEntry.h"
#include "app/phone/DirThread.h"
#include "app/phone/InfoResult.h"
#include "app/phone/InfoThread.h"
#include "app/phone/PAMsg.h"
#include "kernel/OSClock.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "network/AsyncSocket.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/phone/PbxDirectory.h"
#include "tests/app/phone/PhoneAppFixture.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PbxData;

constexpr unsigned long kLoopback = 0x7F000001;
constexpr const char* kModuleA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kModuleB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kModuleC = "cccccccc-0000-4000-8000-00000000000c";
constexpr const char* kNoGuid = "00000000-0000-0000-0000-000000000000";
constexpr const char* kBob = "10000000-0000-4000-8000-000000000001";
constexpr const char* kCarol = "10000000-0000-4000-8000-000000000002";
constexpr const char* kDave = "10000000-0000-4000-8000-000000000003";
constexpr const char* kEve = "10000000-0000-4000-8000-000000000004";
constexpr const char* kFrank = "10000000-0000-4000-8000-000000000005";
constexpr const char* kSupport = "10000000-0000-4000-8000-000000000006";

const char* const kSchema = R"(attributetype ( 1.3.6.1.4.1.32473.1.10.1 NAME 'shortCode'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.10.2 NAME 'answered'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.10.3 NAME 'messageType'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.10.4 NAME 'messageId'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.10.5 NAME 'messageState'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.10.6 NAME 'sourceName'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.1.11.1 NAME 'presenceExtra' SUP top AUXILIARY
  MAY ( shortCode $ answered $ messageType $ messageId $ messageState $ sourceNumber $ sourceName ) )
objectclass ( 1.3.6.1.4.1.32473.1.11.2 NAME 'SpeedDial' SUP pbxEntry STRUCTURAL )
objectclass ( 1.3.6.1.4.1.32473.1.11.3 NAME 'Message' SUP pbxEntry STRUCTURAL )
)";

std::string Entry(const std::string& dn, const char* objectClass, const std::vector<std::string>& lines) {
    std::string entry = "dn: " + dn + "\nobjectClass: " + objectClass + "\nobjectClass: presenceExtra\n";
    for (const std::string& line : lines)
        entry += line + "\n";
    return entry + "\n";
}

std::string G(const char* guid) { return std::string("GUID=") + guid; }

std::string Person(const char* guid, const char* cn, const char* number, const char* location, const char* home) {
    std::vector<std::string> lines = {std::string("GUID: ") + guid, std::string("cn: ") + cn,
                                      std::string("GlobalTelephoneNumber: ") + number,
                                      std::string("telephoneNumber: ") + number};
    if (*location != 0)
        lines.push_back(std::string("location: ") + location);
    if (*home != 0)
        lines.push_back(std::string("currentHome: ") + home);
    return Entry(G(guid) + ",cn=Users", "User", lines) + Entry(G(guid), "User", lines);
}

std::string SpeedDial(int n, const char* description, const char* number, const char* shortCode = "") {
    std::vector<std::string> lines = {"cn: sd" + std::to_string(n), std::string("description: ") + description,
                                      std::string("telephoneNumber: ") + number,
                                      "GUID: 20000000-0000-4000-8000-00000000000" + std::to_string(n)};
    if (*shortCode != 0)
        lines.push_back(std::string("shortCode: ") + shortCode);
    return Entry("cn=sd" + std::to_string(n) + "," + G(kUser) + ",cn=Users", "SpeedDial", lines);
}

std::string Message(int n, const char* owner, const std::vector<std::string>& lines) {
    std::vector<std::string> all = {"cn: m" + std::to_string(n)};
    all.insert(all.end(), lines.begin(), lines.end());
    return Entry("cn=m" + std::to_string(n) + "," + G(owner), "Message", all);
}

// Module A: the user's directory, the people, the modules, the speed dials,
// Bob's messages (his home is A) and Eve's registration.
std::string ModuleA() {
    std::string ldif;
    ldif += Entry(G(kModuleA), "Module", {std::string("GUID: ") + kModuleA, "cn: A", "ipAddress: 127.0.0.1"});
    ldif += Entry(G(kModuleB), "Module", {std::string("GUID: ") + kModuleB, "cn: B", "ipAddress: 127.0.0.2"});
    // Nothing answers on 127.0.0.3.
    ldif += Entry(G(kModuleC), "Module", {std::string("GUID: ") + kModuleC, "cn: C", "ipAddress: 127.0.0.3"});
    ldif += Person(kBob, "Bob", "202", kModuleB, kModuleA);
    ldif += Person(kCarol, "Carol", "203", kNoGuid, "");
    ldif += Person(kDave, "Dave", "204", kModuleC, "");
    ldif += Person(kEve, "Eve", "*55", kModuleA, "");
    ldif += Person(kFrank, "Frank", "955", kModuleA, "");
    ldif += SpeedDial(1, "Bob", "202", "GRP:2,10");
    ldif += SpeedDial(2, "Carol", "203");
    ldif += SpeedDial(3, "dave", "#204");
    ldif += SpeedDial(4, "Eve", "*55", "PRI:5");
    ldif += SpeedDial(5, ":Reception", "slot3");
    ldif += SpeedDial(6, "Lobby", "slot1", "PRI:1");
    ldif += SpeedDial(7, "zero", "slot0");
    ldif += Message(1, kBob, {"messageId: 1", "messageState: New", "answered: 1", "messageType: voiceIn"});
    ldif += Message(2, kBob, {"messageId: 2", "messageState: Old", "answered: 1", "messageType: voiceIn"});
    ldif += Message(3, kBob, {"messageState: New", "answered: 0", "messageType: voiceIn"});
    ldif += Message(4, kBob, {"messageState: New", "answered: 0", "messageType: voiceOut"});
    ldif += Message(5, kBob, {"messageState: Old", "answered: 0", "messageType: voiceIn"});
    ldif += Entry(G(kSupport), "pbxEntry", {std::string("GUID: ") + kSupport, "cn: Support"});
    ldif += Entry("cn=rA,cn=Registrations", "Registration", {"cn: rA", std::string("object: ") + kEve});
    return ldif;
}

// Module B: Bob is registered there and is in a call.
std::string ModuleB() {
    return Entry("cn=rB,cn=Registrations", "Registration", {"cn: rB", std::string("object: ") + kBob}) +
           Entry("cn=Calls", "pbxContainer", {"cn: Calls"}) +
           Entry("cn=c1,cn=Calls", "pbxEntry", {"cn: c1", "sourceNumber: 202", "sourceName: Bob"});
}

// A relay on addr:port to 127.0.0.1:port that holds every answer of the
// server while it is closed, counting the answers it holds back.
class GateProxy {
public:
    GateProxy(const char* addr, unsigned short port) : port_(port) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = Address(addr);
        a.sin_port = htons(port);
        ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 4) == 0;
        if (ok_)
            thread_ = std::thread([this] { Run(); });
    }
    ~GateProxy() {
        stop_.store(true);
        Open();
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    bool Ok() const { return ok_; }
    // Lets count more answers through, then holds the rest.
    void CloseAfter(int count) {
        passing_.store(count);
        closed_.store(true);
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_.store(false);
        opened_.notify_all();
    }
    int Held() const { return held_.load(); }

private:
    static sockaddr_in Address(const char* addr) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(0);
        inet_pton(AF_INET, addr, &a.sin_addr);
        return a;
    }
    void Run() {
        std::vector<std::thread> links;
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0)
                continue;
            links.emplace_back([this, client] { Relay(client); });
        }
        for (auto& link : links)
            link.join();
    }
    void Relay(int client) {
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Address("127.0.0.1");
        a.sin_port = htons(port_);
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(client);
            close(server);
            return;
        }
        char buf[65536];
        while (!stop_.load()) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            if (p[0].revents != 0) {
                const ssize_t n = read(client, buf, sizeof buf);
                if (n <= 0 || write(server, buf, static_cast<size_t>(n)) != n)
                    break;
            }
            if (p[1].revents != 0) {
                const ssize_t n = read(server, buf, sizeof buf);
                if (n <= 0)
                    break;
                if (closed_.load() && passing_.fetch_sub(1) <= 0) {
                    ++held_;
                    std::unique_lock<std::mutex> lock(mutex_);
                    opened_.wait(lock, [this] { return !closed_.load(); });
                }
                if (write(client, buf, static_cast<size_t>(n)) != n)
                    break;
            }
        }
        close(client);
        close(server);
    }

    unsigned short port_;
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int> passing_{0};
    std::atomic<int> held_{0};
    std::mutex mutex_;
    std::condition_variable opened_;
    std::thread thread_;
};

struct Seen {
    std::string key;
    std::string cn;
    bool registered;
    bool located;
    unsigned total, fresh, missed;
    bool operator==(const Seen& o) const {
        return key == o.key && cn == o.cn && registered == o.registered && located == o.located &&
               total == o.total && fresh == o.fresh && missed == o.missed;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.key << "/" << s.cn << " reg=" << s.registered << " loc=" << s.located << " " << s.total << "/"
               << s.fresh << "/" << s.missed;
}

class PhonePresenceTest : public PhoneAppFixture {
protected:
    void SetUp() override {
        PhoneAppFixture::SetUp();
        // Both modules serve on the same port, as the PBX's modules do.
        for (int attempt = 0; attempt < 5 && (b == nullptr || !b->Running()); ++attempt) {
            a = std::make_unique<PbxDirectory>(ModuleA(), kSchema);
            ASSERT_TRUE(a->Running()) << a->Failure();
            b = std::make_unique<PbxDirectory>(ModuleB(), kSchema, "127.0.0.2", a->Port());
        }
        ASSERT_TRUE(b->Running()) << b->Failure();
        AsyncSocket::SetPrimaryAddress(kLoopback);
        LDAPSettings::SetPort(a->Port());
        app->bind_dns = PbxDirectory::BindNames();
        InitApp();
        // The tasks' timers are made once their threads run.
        ASSERT_TRUE(WaitFor([this] { return app->dir_thread->Running() && app->info_thread->Running(); }));
        OnUiThread([this] {
            app->SetDirectoryDefaults("127.0.0.1", "201", kUserPassword);
            app->user_dn = (G(kUser) + ",cn=Users").c_str();
            app->user_guid = kUser;
            app->showSpeedDialMessages = true;
        });
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : TestConsole().Writes())
                std::fprintf(stderr, "log: %s\n", line.c_str());
        PhoneAppFixture::TearDown();
        LDAPSettings::SetPort(389);
    }

    bool LoadSpeedDials() {
        bool loaded = false;
        OnUiThread([&] {
            LDAPSession session(nullptr, "127.0.0.1", app->BindName("201").c_str(), kUserPassword);
            loaded = app->DbFetchUserSpeedDials(&session);
        });
        return loaded;
    }

    // Lets the poll timer's period pass and waits for the hand-over.
    void Poll(uint32_t period) {
        const int done = LogCount("InfoFetch - done");
        const int taken = Events().Count("UpdateSpeedDials false");
        OSClockSeam::Advance(period);
        ASSERT_TRUE(WaitForLog("InfoFetch - done", done + 1));
        ASSERT_TRUE(WaitForEvent("UpdateSpeedDials false", taken + 1));
    }

    std::vector<Seen> Results() {
        std::vector<Seen> seen;
        OnUiThread([&] {
            OSListIterator it(&app->info_thread->results);
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                auto* r = static_cast<InfoResult*>(o);
                seen.push_back({std::string(r->key), std::string(r->row["cn"].value), r->registered, r->located,
                                r->totalMessages, r->newMessages, r->missedCalls});
            }
        });
        return seen;
    }

    std::unique_ptr<PbxDirectory> a;
    std::unique_ptr<PbxDirectory> b;
};


TEST_F(PhonePresenceTest, SpeedDialsAreOrderedWithTheirParkSlotsShortCodesAndLamps) {
    Blf* blf = nullptr;
    OnUiThread([&] { blf = new Blf(); });
    ASSERT_TRUE(LoadSpeedDials());
    struct Key {
        std::string label, name, number, prefix;
        int priority, lampState;
        bool noPickup, lamp;
        bool operator==(const Key& o) const {
            return label == o.label && name == o.name && number == o.number && prefix == o.prefix &&
                   priority == o.priority && lampState == o.lampState && noPickup == o.noPickup && lamp == o.lamp;
        }
    };
    std::vector<Key> keys;
    OnUiThread([&] {
        OSListIterator it(&app->speed_dials);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* k = static_cast<SpeedDialEntry*>(o);
            keys.push_back({std::string(k->label), std::string(k->name), std::string(k->number),
                            std::string(k->prefix), k->priority, k->lampState, k->noPickup,
                            k->lamp != nullptr && k->lamp->objectId == k->number});
        }
    });
    const std::vector<Key> expected = {
        // The park slots lead in slot order whatever their priority; slot0
        // is dropped, and any slot key means no default park keys.
        {"Park 1", "Lobby", "slot1", "PRI:1", 1, 0, false, true},
        {"Reception", ":Reception", "slot3", "", 50, 0, false, true},
        // Then by priority, and by name ignoring case.
        {"Eve", "Eve", "*55", "PRI:5", 5, -1, false, true},
        {"Bob", "Bob", "202", "GRP:2", 10, -1, false, true},
        {"Carol", "Carol", "203", "", 50, -1, false, true},
        {"dave", "dave", "204", "", 50, -1, true, true},
    };
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_TRUE(keys[i] == expected[i]) << "key " << i << ": " << keys[i].label << " " << keys[i].number << " "
                                            << keys[i].prefix << " " << keys[i].priority;
    // The name a number has among the speed dials.
    OnUiThread([&] {
        UString name;
        UString number("203");
        EXPECT_TRUE(app->MapLocalName(name, number));
        EXPECT_STREQ(name, "Carol");
        UString none;
        EXPECT_FALSE(app->MapLocalName(name, none));
    });
    // A user without speed dials gets the four park keys, in order.
    OnUiThread([&] { app->user_dn = (G(kHotDeskUser) + ",cn=Users").c_str(); });
    ASSERT_TRUE(LoadSpeedDials());
    std::vector<std::string> labels;
    OnUiThread([&] {
        OSListIterator it(&app->speed_dials);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* k = static_cast<SpeedDialEntry*>(o);
            labels.push_back(std::string(k->label) + "=" + std::string(k->number));
        }
        // The lamps of the old keys went with them.
        EXPECT_EQ(blf->Count(), 0);
    });
    EXPECT_EQ(labels, (std::vector<std::string>{"Park 1=slot1", "Park 2=slot2", "Park 3=slot3", "Park 4=slot4"}));
    OnUiThread([&] {
        app->user_dn = "";
        std::vector<std::unique_ptr<SpeedDialEntry>> none;
        app->ReplaceSpeedDials(none);
        delete blf;
    });
}

TEST_F(PhonePresenceTest, APollFindsWhoIsRegisteredAndLocatedOnTheModules) {
    ASSERT_TRUE(LoadSpeedDials());
    OnUiThread([&] { app->info_thread->Select(kSupport); });
    Poll(InfoThread::kSelectionMs);
    const std::vector<Seen> first = Results();
    const std::vector<Seen> expected = {
        // The "*" of a feature code is no wildcard: Eve, not Frank (955).
        {"*55", "Eve", true, true, 0, 0, 0},
        // Registered on module B, his home A holds his messages: two with
        // an id (one new), one missed call.
        {"202", "Bob", true, true, 2, 1, 1},
        // Carol's location is the null GUID: no result. Dave's module does
        // not answer.
        {"204", "Dave", false, false, 0, 0, 0},
        // A department is always registered and located.
        {"", "Support", true, true, 0, 0, 0},
    };
    EXPECT_EQ(first, expected);
    EXPECT_EQ(LogCount("InfoFetch Failed to get SpeedDial information for slot"), 2);
    EXPECT_EQ(LogCount("InfoFetch - 127.0.0.3: error"), 1);
    OnUiThread([&] {
        ASSERT_NE(app->info_thread->calls, nullptr);
        ASSERT_EQ(app->info_thread->calls->GetRowCount(), 1);
        EXPECT_STREQ((*app->info_thread->calls)[0]["sourceName"], "Bob");
        EXPECT_EQ(app->info_thread->statsRow, nullptr);
    });

    // Module B goes away: Bob is not located, and keeps his registration
    // from the last poll. Without message counting no messages are read.
    b.reset();
    OnUiThread([&] { app->showSpeedDialMessages = false; });
    const int searches = LogCount("getting messages for");
    Poll(InfoThread::kPollMs);
    const std::vector<Seen> second = Results();
    ASSERT_EQ(second.size(), 4u);
    EXPECT_TRUE(second[1] == (Seen{"202", "Bob", true, false, 0, 0, 0})) << second[1];
    EXPECT_EQ(LogCount("getting messages for"), searches);
    EXPECT_EQ(LogCount("InfoFetch - 127.0.0.2: error"), 1);
}

TEST_F(PhonePresenceTest, MessagesRunWhileThePollWaitsForASlowDirectory) {
    ASSERT_TRUE(LoadSpeedDials());
    // The poll reaches the directory through a relay that holds its answers.
    GateProxy proxy("127.0.0.4", a->Port());
    ASSERT_TRUE(proxy.Ok());
    OnUiThread([&] { app->SetDirectoryDefaults("127.0.0.4", "201", kUserPassword); });
    // The bind's answer passes; the searches' answers are held.
    proxy.CloseAfter(1);
    OSClockSeam::Advance(InfoThread::kFirstPollMs);
    // The poll is inside the look-up of the speed dials' people, waiting.
    ASSERT_TRUE(WaitForLog("InfoFetch - getting speeddials"));
    ASSERT_TRUE(WaitFor([&] { return proxy.Held() > 0; }));
    // A message posted from another thread meanwhile is run at once.
    std::atomic<int> run{0};
    app->msg_observer = [&run](const PAMsg& msg) {
        if (msg.kind == PAMsg::UpdatePartner)
            ++run;
    };
    std::thread poster([this] { app->PostUpdatePartner(); });
    EXPECT_TRUE(WaitFor([&] { return run.load() == 1; }));
    EXPECT_EQ(LogCount("InfoFetch - getting speeddials done"), 0) << "the poll was still waiting";
    // Stopped meanwhile (by the interface thread, as at shut-down), the poll
    // ends at its next request: no module is visited.
    PostToUiThread([this] { app->info_thread->Stop(); });
    ASSERT_TRUE(WaitForLog("InfoThread::Stop"));
    proxy.Open();
    poster.join();
    EXPECT_TRUE(WaitFor([&] { return !app->info_thread->Running(); }));
    EXPECT_EQ(LogCount("InfoFetch - 127.0.0.1: connecting"), 0);
    OnUiThread([&] { app->msg_observer = nullptr; });
}

}  // namespace
