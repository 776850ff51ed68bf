// One station as the partner of another, end to end: three headless
// stations (tyx_station) in a network namespace of the test's own, with the
// project's gatekeeper side on 127.0.0.1:1719. Alice (127.0.0.2) is a
// telephone of her own that serves partner links with a login code; Bob
// (127.0.0.3) is the far end, answering remote hold and retrieve as the PBX
// does; Carol (127.0.0.4) has no signalling of her own and is Alice's
// partner. The test drives Carol through her control socket and reads all
// three event logs: Carol's calls are made by Alice, Carol's records follow
// Alice's, and Carol holds, retrieves, blanks, deletes, records and
// transfers them there. Alice stopped, Carol drops the link at the fourth
// silent keep-alive (her clock is moved on through the seam) and, once
// Alice goes on, logs in again and is given the calls afresh.

#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "tests/app/station/StationProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Not a hexadecimal text, so that nothing else in a log reads like it.
constexpr const char* kCode = "sesame";
// Carol's keep-alive interval: the default, in ms of her clock.
constexpr int kKeepAliveMs = 60000;
constexpr int kRetryMs = 10000;

std::string RecordOf(const std::string& answer) { return answer.rfind("OK ", 0) == 0 ? answer.substr(3) : ""; }

// The record named by the newest event "<kind> <record> ..." after the
// first skip events; "" when there is none.
std::string Newest(StationProcess& station, size_t skip, const std::string& kind) {
    const std::vector<std::string> events = station.Events();
    std::string record;
    for (size_t i = skip; i < events.size(); ++i) {
        std::istringstream words(events[i]);
        std::string k, who;
        if (words >> k >> who && k == kind)
            record = who;
    }
    return record;
}

// Asks until the station answers the command so.
bool WaitForAnswer(StationProcess& station, const std::string& command, const std::string& answer) {
    return WaitFor([&] { return station.Command(command) == answer; }, StationProcess::kGuardMs);
}

size_t Count(StationProcess& station, const std::string& event) {
    const std::vector<std::string> events = station.Events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

// The states a station showed for a record, in order.
std::vector<std::string> States(StationProcess& station, const std::string& record) {
    std::vector<std::string> seen;
    for (const std::string& event : station.Events()) {
        std::istringstream words(event);
        std::string kind, who, value;
        if (words >> kind >> who >> value && kind == "state" && who == record)
            seen.push_back(value);
    }
    return seen;
}

// The partner lines a station's link read, in order, without the trace's
// time.
std::vector<std::string> Received(StationProcess& station) {
    std::vector<std::string> lines;
    std::istringstream output(station.Output());
    const std::string mark = "POTSPartner::ProcessFrame - ";
    for (std::string line; std::getline(output, line);) {
        const size_t at = line.find(mark);
        if (at != std::string::npos)
            lines.push_back(line.substr(at + mark.size()));
    }
    return lines;
}

size_t CountTrace(StationProcess& station, const std::string& text) {
    const std::string output = station.Output();
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++n;
    return n;
}

class PartnerStationsTest : public testing::Test {
protected:
    void TearDown() override {
        gatekeeper.Run([&] {
            delete server;
            Registration::Flush();
        });
    }
    StationSetup Prepare(const TempDir& dir, const std::string& address, const std::string& alias,
                         const std::string& name, std::vector<std::string> options) {
        StationSetup setup;
        setup.address = address;
        setup.alias = alias;
        setup.name = name;
        setup.folder = dir.Path();
        setup.options = std::move(options);
        return setup;
    }
    TriggerThread gatekeeper;
    RasServer* server = nullptr;
};

TEST_F(PartnerStationsTest, ThePartnerStationShowsAndDrivesTheOtherStationsCallsAndComesBackAfterAnOutage) {
    if (!RunInNewNetNamespace())
        return;
    gatekeeper.Run([&] { server = new RasServer(L"tyxora", 0x7F000001, Ras::kRasPort, 1720); });
    TempDir folderA, folderB, folderC;
    StationProcess alice(Prepare(folderA, "127.0.0.2", "201", "Alice", {"--partner-code", kCode}));
    StationProcess bob(Prepare(folderB, "127.0.0.3", "202", "Bob", {"--serve-remote-hold"}));
    ASSERT_TRUE(alice.Ready()) << alice.Output();
    ASSERT_TRUE(bob.Ready()) << bob.Output();
    ASSERT_TRUE(alice.WaitForEvent("registered")) << alice.Output();
    ASSERT_TRUE(bob.WaitForEvent("registered")) << bob.Output();
    StationProcess carol(
        Prepare(folderC, "127.0.0.4", "203", "Carol", {"--partner", "127.0.0.2:5001", "--partner-code", kCode}));
    ASSERT_TRUE(carol.Ready()) << carol.Output();

    // Carol logs in with the code and is told Alice's login; her code is
    // never in her log.
    ASSERT_TRUE(alice.WaitForEvent("partner logged in")) << alice.Output();
    ASSERT_TRUE(carol.WaitForEvent("registered")) << carol.Output();
    EXPECT_EQ(carol.Output().find(kCode), std::string::npos) << carol.Output();

    // A call dialled on Carol is Alice's call; Carol's record follows it.
    const std::string callC = RecordOf(carol.Command("dial 202"));
    ASSERT_FALSE(callC.empty()) << carol.Output();
    ASSERT_TRUE(alice.WaitForOutput([&](const std::string&) { return !Newest(alice, 0, "call").empty(); }))
        << alice.Output();
    const std::string callA = Newest(alice, 0, "call");
    ASSERT_TRUE(bob.WaitForOutput([&](const std::string&) { return !Newest(bob, 0, "call").empty(); }))
        << bob.Output();
    const std::string callB = Newest(bob, 0, "call");
    ASSERT_TRUE(bob.WaitForEvent("state " + callB + " 9")) << bob.Output();
    ASSERT_TRUE(carol.WaitForEvent("state " + callC + " 6")) << carol.Output();
    EXPECT_EQ(bob.Command("answer"), "OK " + callB);
    ASSERT_TRUE(alice.WaitForEvent("state " + callA + " 7")) << alice.Output();
    ASSERT_TRUE(carol.WaitForEvent("state " + callC + " 7")) << carol.Output();
    EXPECT_EQ(States(carol, callC), (std::vector<std::string>{"6", "7"})) << carol.Output();
    EXPECT_EQ(carol.Output().find("ras sent"), std::string::npos) << "Carol has no signalling of her own";

    // Carol holds the call by selecting none, and retrieves it by selecting
    // it: Alice holds and retrieves it at Bob.
    EXPECT_EQ(carol.Command("current"), "OK none");
    ASSERT_TRUE(bob.WaitForEvent("remote hold answered " + callB)) << bob.Output() << alice.Output();
    ASSERT_TRUE(WaitForAnswer(alice, "holdstate " + callA, "OK 2")) << alice.Output();
    EXPECT_EQ(carol.Command("current " + callC), "OK " + callC);
    ASSERT_TRUE(bob.WaitForEvent("remote retrieve answered " + callB)) << bob.Output() << alice.Output();
    ASSERT_TRUE(WaitForAnswer(alice, "holdstate " + callA, "OK 0")) << alice.Output();

    // Blanked at Alice, and Carol's record says so once Alice has answered.
    EXPECT_EQ(carol.Command("blanking " + callC), "OK 0");
    EXPECT_EQ(carol.Command("blank " + callC), "OK " + callC);
    ASSERT_TRUE(WaitForAnswer(carol, "blanking " + callC, "OK 1")) << carol.Output() << alice.Output();
    EXPECT_EQ(alice.Command("blanking " + callA), "OK 1");

    // Alice stops: Carol's keep-alives go unanswered, and the fourth
    // interval without a line drops the link.
    const size_t loginsBefore = Count(carol, "registered");
    ASSERT_TRUE(alice.Pause());
    for (int i = 0; i < 8 && CountTrace(carol, "POTSPartner::DisconnectIndication") == 0; ++i) {
        const size_t expiries = CountTrace(carol, "KeepAliveTimerExpired state=1");
        EXPECT_EQ(carol.Command("advance " + std::to_string(kKeepAliveMs)), "OK");
        ASSERT_TRUE(carol.WaitForOutput([&](const std::string&) {
            return CountTrace(carol, "KeepAliveTimerExpired state=1") > expiries;
        })) << carol.Output();
        // The fourth expiry drops the link right after its trace.
        if (CountTrace(carol, "KeepAliveTimerExpired state=1 tries=3") > 0)
            ASSERT_TRUE(carol.WaitForTrace("POTSPartner::DisconnectIndication", "")) << carol.Output();
    }
    ASSERT_TRUE(carol.WaitForTrace("KeepAliveTimerExpired state=1 tries=3", "")) << carol.Output();
    ASSERT_TRUE(carol.WaitForTrace("POTSPartner::DisconnectIndication", "")) << carol.Output();
    ASSERT_TRUE(carol.WaitForEvent("unregistered ")) << carol.Output();
    const size_t heardBefore = Received(carol).size();

    // Alice goes on; Carol connects again after the retry interval, logs in
    // and is given Alice's state afresh: the login, the call as it stands,
    // the current call and the end of the dump.
    ASSERT_TRUE(alice.Resume());
    EXPECT_EQ(carol.Command("advance " + std::to_string(kRetryMs)), "OK");
    ASSERT_TRUE(carol.WaitForOutput([&](const std::string&) { return Count(carol, "registered") > loginsBefore; }))
        << carol.Output() << alice.Output();
    ASSERT_TRUE(carol.WaitForOutput([&](const std::string&) {
        const std::vector<std::string> lines = Received(carol);
        return std::find(lines.begin() + static_cast<long>(heardBefore), lines.end(), "UPDATECOMPLETE") != lines.end();
    })) << carol.Output();
    std::vector<std::string> dump = Received(carol);
    dump.erase(dump.begin(), dump.begin() + static_cast<long>(heardBefore));
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(dump.front().rfind("LOGGED IN AS,", 0), 0u) << testing::PrintToString(dump);
    const auto info = std::find_if(dump.begin(), dump.end(), [](const std::string& l) { return l.rfind("CALLINFO,", 0) == 0; });
    ASSERT_NE(info, dump.end()) << testing::PrintToString(dump);
    EXPECT_NE(info->find(",\"202\",\"Alice\",\"201\","), std::string::npos) << *info;
    EXPECT_NE(info->find(",7,"), std::string::npos) << "connected: " << *info;

    // The call as the dump gave it is the one Carol drives now: deleting it
    // ends Alice's call at Bob.
    const std::string again = Newest(carol, 0, "call");
    ASSERT_FALSE(again.empty());
    ASSERT_NE(again, callC);
    EXPECT_EQ(carol.Command("delete " + again), "OK " + again);
    ASSERT_TRUE(bob.WaitForEvent("state " + callB + " 8")) << bob.Output() << alice.Output();
    ASSERT_TRUE(alice.WaitForEvent("state " + callA + " 8")) << alice.Output();
    // The record Carol had before the outage names no call of Alice's now.
    EXPECT_EQ(carol.Command("delete " + callC), "OK " + callC);

    // Two calls more: Carol records the first at Alice (Alice dials the
    // recording for it), then joins both, and Alice transfers them.
    std::vector<std::string> calls, farCalls;
    for (int i = 0; i < 2; ++i) {
        const size_t seenB = bob.Events().size();
        calls.push_back(RecordOf(carol.Command("dial 202")));
        ASSERT_FALSE(calls.back().empty()) << carol.Output();
        ASSERT_TRUE(bob.WaitForOutput([&](const std::string&) { return !Newest(bob, seenB, "call").empty(); }))
            << bob.Output();
        farCalls.push_back(Newest(bob, seenB, "call"));
        ASSERT_TRUE(bob.WaitForEvent("state " + farCalls.back() + " 9")) << bob.Output();
        EXPECT_EQ(bob.Command("answer " + farCalls.back()), "OK " + farCalls.back());
        ASSERT_TRUE(carol.WaitForEvent("state " + calls.back() + " 7")) << carol.Output();
    }
    EXPECT_EQ(carol.Command("record " + calls[0]), "OK " + calls[0]);
    ASSERT_TRUE(alice.WaitForTrace("StartRecording for Alice", "")) << alice.Output();
    // Carol is told of the recording leg, bonded to the call.
    ASSERT_TRUE(carol.WaitForTrace("ProcessFrame - CONFUPDATE,", ",\"1\",")) << carol.Output();

    EXPECT_EQ(carol.Command("transfer"), "OK " + calls[0] + " " + calls[1]);
    ASSERT_TRUE(alice.WaitForOutput([&](const std::string&) { return !Newest(alice, 0, "transfer").empty(); }))
        << alice.Output();
    ASSERT_TRUE(alice.WaitForTrace("Transfer - sending callTransferIdentify", "")) << alice.Output();
    // Both calls left Alice's list, and Carol was told.
    ASSERT_TRUE(carol.WaitForOutput([&](const std::string&) {
        const std::vector<std::string> lines = Received(carol);
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("REMOVECALL,", 0) == 0; }) >= 3;
    })) << carol.Output();

    EXPECT_EQ(carol.Quit(), 0) << carol.Output();
    EXPECT_EQ(alice.Quit(), 0) << alice.Output();
    EXPECT_EQ(bob.Quit(), 0) << bob.Output();
}

}  // namespace
