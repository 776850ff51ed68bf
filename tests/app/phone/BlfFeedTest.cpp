// The busy-lamp feed: a recorded feed replayed in two pieces split at every
// byte offset ends in the same store with the same reports; the block gate;
// the end of a refresh pass deleting a missing feed item and idling a
// speed-dial lamp; the 1,500-byte line cap; and both transports, multicast
// and TCP, inside a network namespace the test makes, with the TCP timers on
// the clock seam.

#include "app/call/Blf.h"
#include "app/phone/BlfFeed.h"
#include "kernel/OSClock.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* Text(const UString& s) { return static_cast<const char*>(const_cast<UString&>(s)); }

// A store and a feed (without transport unless asked) whose reports are
// kept as "type objid" (the item is read once the report is made, after the
// whole piece of data).
struct Feed {
    explicit Feed(const std::string& serverId = "sys1.site", bool tcp = false, bool open = false,
                  std::string address = "") {
        BlfFeed::Station station;
        station.loggedIn = [] { return true; };
        station.address = [address] { return address; };
        station.serverId = [serverId] { return serverId; };
        station.report = [this](BlfItem* item) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(std::string(Text(item->type)) + " " + Text(item->objectId));
        };
        feed = std::make_unique<BlfFeed>(store, station, tcp, open);
    }
    void Tcp(const std::string& text) { feed->Receive(text.data(), text.size(), false); }
    void Datagram(const std::string& text) { feed->Receive(text.data(), text.size(), true); }
    // The store, one item a line.
    std::vector<std::string> Items() {
        std::vector<std::string> items;
        store.ForEach([&](BlfItem& i) {
            items.push_back(std::string(Text(i.type)) + "," + Text(i.objectId) + "," + Text(i.name) + "," +
                            Text(i.number) + "," + std::to_string(i.state) + "," + Text(i.server) +
                            (i.deleted ? ",deleted" : "") + " r" + std::to_string(i.refreshCount) + " m" +
                            std::to_string(i.missedPasses));
        });
        return items;
    }
    std::vector<std::string> Reports() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

    Blf store;
    std::unique_ptr<BlfFeed> feed;
    std::mutex mutex;
    std::vector<std::string> reports;
};

std::string Recording() {
    return "am,sys1.site\r\n"
           "bz,201,Alice,201,1\r\n"
           "bz,202,Bob,202,0,srvA\n"
           "ps,c0c0.3,\"Parked, line 1\",555,1\n"
           "rg,g1,Sales,600,2\n"
           "bz,201,Alice,201\n"   // four fields: state 0
           "x,y\n"                // two fields: ignored
           "bz,300,Lamp,300,1\n"  // refreshes the speed-dial lamp
           "bz\n"
           "bz,202,Bob,202,1,srvB\n"  // another server's: ignored
           "bz," + std::string(130, 'o') + ",Long,1,1\n" +  // identifier too long
           "bz,203," + std::string(1600, 'n') + ",1,1\n" +  // line too long
           "bz,204,\\101\\102,204,3\n"  // octal escapes
           "bz\n"                       // 202 missed a whole pass: deleted
           "en\n"
           "bz,999,Outside,999,1\n"  // outside the block
           "am,sys1.other\n"
           "rg,g2,Support,700,1\n"
           "en\n"
           "am,sys2.site\n"
           "bz,205,Foreign,205,1\n";  // after another server's "am": discarded
}

TEST(BlfFeedTest, ARecordedFeedSplitAtEveryByteEndsInTheSameStoreWithTheSameReports) {
    const std::string recording = Recording();
    std::vector<std::string> items;
    std::vector<std::string> reports;
    {
        Feed whole;
        whole.store.NewItem("bz", "300")->name = "Lamp";  // a speed-dial lamp
        whole.Tcp(recording);
        items = whole.Items();
        reports = whole.Reports();
    }
    EXPECT_EQ(items, (std::vector<std::string>{
                         // Refreshed in the first pass only: idle at the end
                         // of the second, and kept.
                         "bz,300,Lamp,300,0, r0 m0",
                         // A feed item missing from the second pass: deleted.
                         "bz,201,Alice,201,0,,deleted r0 m0",
                         // Its line of another server only kept it alive.
                         "bz,202,Bob,202,0,srvA r0 m1",
                         "ps,c0c0.3,Parked, line 1,555,1, r0 m0",
                         "rg,g1,Sales,600,2, r0 m0",
                         "bz,204,AB,204,3, r0 m1",
                         "rg,g2,Support,700,1, r0 m0",
                     }));
    std::sort(reports.begin(), reports.end());
    // Made, changed and deleted; the lamp changed and idled.
    EXPECT_EQ(reports, (std::vector<std::string>{"bz 201", "bz 201", "bz 201", "bz 202", "bz 204", "bz 300",
                                                 "bz 300", "ps c0c0.3", "rg g1", "rg g2"}));
    for (size_t at = 0; at <= recording.size(); ++at) {
        Feed split;
        split.store.NewItem("bz", "300")->name = "Lamp";
        split.Tcp(recording.substr(0, at));
        split.Tcp(recording.substr(at));
        ASSERT_EQ(split.Items(), items) << "split at " << at;
        std::vector<std::string> got = split.Reports();
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, reports) << "split at " << at;
    }
}

TEST(BlfFeedTest, OnlyThisStationsBlockIsRead) {
    const struct {
        const char* serverId;
        const char* am;
        bool opens;
    } cases[] = {
        {"sys1.site", "sys1.site", true},  {"sys1.site", "sys1.other", true}, {"sys1.site", "sys1", false},
        {"sys1.site", "sys2.site", false}, {"sys1.site", "sys1site", false},  {"sys1", "sys1", true},
        {"sys1", "sys1.site", false},      {"", "", false},                   {".x", ".x", false},
    };
    for (const auto& c : cases) {
        Feed f(c.serverId);
        f.Datagram(std::string("am,") + c.am + "\nbz,1,A,1,1\n");
        EXPECT_EQ(f.store.Count(), c.opens ? 1 : 0) << c.serverId << " / " << c.am;
    }
    // Another server's "am" discards the rest of the datagram, ours too.
    Feed f;
    f.Datagram("am,sys2.site\nam,sys1.site\nbz,1,A,1,1\n");
    EXPECT_EQ(f.store.Count(), 0);
    // Each datagram is complete in itself: its last line needs no line
    // feed, and nothing of it waits for the next.
    f.Datagram("am,sys1.site\nbz,2,B,2,1");
    f.Datagram(",more\n");
    EXPECT_EQ(f.Items(), (std::vector<std::string>{"bz,2,B,2,1, r0 m0"}));
}

TEST(BlfFeedTest, AnItemMissingForAWholePassGoesAndALampGoesIdle) {
    Feed f;
    BlfItem* lamp = f.store.NewItem("bz", "300");
    lamp->state = 1;
    f.Tcp("am,sys1.site\nbz,201,A,201,1\nbz,202,B,202,1\nbz\n");
    // Refreshed in every pass: stays.
    for (int pass = 0; pass < 3; ++pass)
        f.Tcp("bz,201,A,201,1\nbz\n");
    EXPECT_EQ(f.Items(), (std::vector<std::string>{"bz,300,,,0, r0 m0", "bz,201,A,201,1, r0 m1",
                                                   "bz,202,B,202,0,,deleted r0 m2"}));
    // The lamp was absent from the first whole pass: it went idle there and
    // stays in the store; the feed item 202 was deleted.
    const std::vector<std::string> reports = f.Reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "bz 300"), 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "bz 202"), 2) << "made and deleted";
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "bz 201"), 1) << "made once, not changed since";
    // Another type's end of pass leaves bz alone.
    f.Tcp("rg\nrg\n");
    EXPECT_EQ(f.store.Count(), 3);
}

TEST(BlfFeedTest, ARefreshIsReportedOnceUntilTheInterfaceThreadHandledIt) {
    Feed f;
    BlfItem* lamp = f.store.NewItem("bz", "300");
    f.Tcp("am,sys1.site\nbz,300,,,0\n");
    f.Tcp("bz,300,,,0\n");
    EXPECT_EQ(f.Reports(), (std::vector<std::string>{"bz 300"}));
    // Handled: the next refresh is reported again.
    lamp->shownCount = lamp->refreshCount;
    lamp->changed = false;
    f.Tcp("bz,300,,,0\n");
    EXPECT_EQ(f.Reports().size(), 2u);
}

TEST(BlfFeedTest, LinesAreAtMostFifteenHundredBytes) {
    Feed f;
    const std::string prefix = "bz,1,";
    const std::string fits = prefix + std::string(BlfFeed::kMaxLine - prefix.size() - 4, 'a') + ",1,1";
    ASSERT_EQ(fits.size(), BlfFeed::kMaxLine);
    const std::string tooLong = "bz,2," + std::string(BlfFeed::kMaxLine, 'b') + ",2,1";
    TestConsole().Clear();
    // The long line arrives in pieces; the line after it is read.
    f.Tcp("am,sys1.site\n" + fits + "\n" + tooLong.substr(0, 700));
    f.Tcp(tooLong.substr(700, 700));
    f.Tcp(tooLong.substr(1400) + "\nbz,3,C,3,1\n");
    std::vector<std::string> ids;
    f.store.ForEach([&](BlfItem& i) { ids.push_back(Text(i.objectId)); });
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));
    int warnings = 0;
    for (const std::string& line : TestConsole().Writes())
        warnings += line.find("a line of more than 1500 bytes dropped") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

// ---- transports ----------------------------------------------------------------------

int Listen(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 2) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts within a minute; -1 otherwise.
int Accept(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1)
        return -1;
    return accept(listener, nullptr, nullptr);
}

// One read within a minute; "" at the end or on a time-out.
std::string ReadSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1)
        return "";
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool Send(int fd, const std::string& text) { return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }

TEST(BlfFeedTransportTest, MulticastDatagramsFillTheStore) {
    if (!RunInNewNetNamespace())
        return;
    TriggerThread owner;
    std::unique_ptr<Feed> f;
    owner.Run([&] { f = std::make_unique<Feed>("sys1.site", false, true); });
    EXPECT_TRUE(f->feed->Connected());
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(BlfFeed::kGroupPort);
    inet_pton(AF_INET, BlfFeed::kGroup, &group.sin_addr);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    const std::string datagram = "am,sys1.site\nbz,201,Alice,201,1\nps,c.1,P,1,1\n";
    // Sent again until seen: the group may be joined a moment after the
    // socket was made.
    bool seen = false;
    for (int i = 0; i < 600 && !seen; ++i) {
        sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        seen = WaitFor([&] { return f->store.Count() == 2; }, 100);
    }
    close(out);
    EXPECT_TRUE(seen);
    owner.Run([&] { f.reset(); });
}

TEST(BlfFeedTransportTest, TcpConnectsWhenLoggedInKeepsAliveAndReconnects) {
    if (!RunInNewNetNamespace())
        return;
    const int listener = Listen(BlfFeed::kTcpPort);
    ASSERT_GE(listener, 0);
    OSClockSeam::Freeze();
    TriggerThread owner;
    std::unique_ptr<Feed> f;
    owner.Run([&] { f = std::make_unique<Feed>("sys1.site", true, true, "127.0.0.1"); });
    // The first attempt comes 1000 ms after the feed was made.
    OSClockSeam::Advance(BlfFeed::kFirstConnectMs);
    int server = Accept(listener);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(WaitFor([&] { return f->feed->Connected(); }));
    ASSERT_TRUE(Send(server, "am,sys1.site\nbz,201,Al"));
    ASSERT_TRUE(Send(server, "ice,201,1\n"));
    ASSERT_TRUE(WaitFor([&] { return f->store.Count() == 1; }));
    // A keep-alive of one line feed every 10 s.
    OSClockSeam::Advance(BlfFeed::kKeepAliveMs);
    EXPECT_EQ(ReadSome(server), "\n");
    // Lost: the block and any partial line are dropped, and it connects
    // again 2 s later.
    ASSERT_TRUE(Send(server, "bz,202,Half"));
    close(server);
    ASSERT_TRUE(WaitFor([&] { return !f->feed->Connected(); }));
    EXPECT_FALSE(f->feed->InBlock());
    OSClockSeam::Advance(BlfFeed::kReconnectMs);
    server = Accept(listener);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(WaitFor([&] { return f->feed->Connected(); }));
    ASSERT_TRUE(Send(server, ",202,1\nam,sys1.site\nbz,203,C,203,1\n"));
    ASSERT_TRUE(WaitFor([&] { return f->store.Count() == 2; }));
    std::vector<std::string> ids;
    owner.Run([&] { f->store.ForEach([&](BlfItem& i) { ids.push_back(Text(i.objectId)); }); });
    EXPECT_EQ(ids, (std::vector<std::string>{"201", "203"}));
    close(server);
    owner.Run([&] { f.reset(); });
    close(listener);
    OSClockSeam::Reset();
}

}  // namespace
