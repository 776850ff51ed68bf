// Whole exchanges between the two stacks read back by tshark from a LAPD
// capture, with Facility elements dissected as ETSI remote operations:
// every scenario's Q.931 messages in order and direction, the components
// of its Facility elements, and no malformed frame.

#include "q921/Q921DataLink.h"
#include "q931/Q931Call.h"
#include "tests/q921/LapdCapture.h"
#include "tests/q931/IsdnPair.h"
#include "tests/support/SeamClock.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace q931test;

namespace {

using V = std::vector<std::string>;

// Handed to every DecodeLapd call below. The component checks read q932.ros fields, so they depend
// on tshark taking Facility elements as ETSI operations.
const std::vector<std::string> kEtsi = {"-o", "q932.facility_encoding:Dissect facility as ETSI"};

// One row of the table. The steps run in order, and each may rely on what the step before it
// caused at the far end. messages covers both directions in wire order, while components has one
// entry for each packet with a remote operation, so an empty list also asserts that no such packet
// was sent.
struct Scenario {
    const char* name;
    Mode mode;
    // Drives the two stacks; runs on the stacks' thread, with a settle
    // between the steps.
    std::vector<std::function<void(IsdnPair&, std::vector<std::unique_ptr<RecordingClient>>&)>> steps;
    // "U 0x05" (direction, q931.message_type) for each Q.931 message.
    V messages;
    // For each Facility element: ROS kind, operation (or "-"), invoke id.
    std::vector<TsharkFields> components;
};

// The far end's call, taken from the client its listener made last. It exists once the SETUP has
// arrived, so a step using it has to come after the settle that follows the call.
Q931Call* Peer(Listener& listener) { return listener.Last()->Call(); }

TEST(Q931CallTsharkTest, EveryScenarioDecodesAsSentWithItsComponents) {
    using Clients = std::vector<std::unique_ptr<RecordingClient>>;
    // The client is stored in the scenario's list because the call goes on using it after the step
    // ends. Later steps find the caller again as c.back().
    auto call = [](IsdnPair& p, Clients& c) {
        c.push_back(std::make_unique<RecordingClient>());
        p.UserCall(*c.back(), "300");
    };
    const Scenario scenarios[] = {
        {"a call with remote operations, cleared by the user",
         Mode::PointToPoint,
         {call, [](IsdnPair& p, Clients&) { Peer(p.networkListener)->Connect(nullptr); },
          [](IsdnPair&, Clients& c) {
              // Invoke ids count up from 0, so operation 3 gets id 0 and operation 99 gets id 1.
              // The answers are matched by id: kind 2 for id 0 when operation 3 is done, kind 4
              // for id 1 because 99 is rejected.
              c.back()->Invoke(3, nullptr);
              c.back()->Invoke(99, nullptr);
          },
          [](IsdnPair& p, Clients&) { p.networkListener.Last()->InvokeDone(); },
          [](IsdnPair&, Clients& c) { c.back()->Call()->Disconnect(Q931Cause(Q931Cause::NormalCallClearing), 0, 0); }},
         {"U 0x05", "N 0x02", "N 0x07", "U 0x0f", "U 0x62", "U 0x62", "N 0x62", "N 0x62", "U 0x45", "N 0x4d",
          "U 0x5a"},
         {{{"q932.ros.ROS", "1"}, {"q932.ros.local", "3"}, {"q932.ros.present", "0"}},
          {{"q932.ros.ROS", "1"}, {"q932.ros.local", "99"}, {"q932.ros.present", "1"}},
          {{"q932.ros.ROS", "2"}, {"q932.ros.present", "0"}},
          {{"q932.ros.ROS", "4"}, {"q932.ros.present", "1"}, {"q932.ros.invoke", "1"}}}},
        {"overlap sending on an automatic TEI, cleared by the network",
         Mode::PointToMultipoint,
         {[](IsdnPair& p, Clients& c) {
              // An empty number makes the network ask for digits: 0x0d answers the SETUP and "42"
              // follows in 0x7b.
              c.push_back(std::make_unique<RecordingClient>());
              p.UserCall(*c.back(), "");
          },
          [](IsdnPair& p, Clients&) { Peer(p.networkListener)->SetupAck(); },
          [](IsdnPair&, Clients& c) { c.back()->Call()->Signal("42", 0); },
          [](IsdnPair& p, Clients&) {
              // Both go out in one step with no settle between them, so the user's 0x0f can come
              // only after the two. The proceeding message 0x02 is not asked for here but is
              // expected ahead of the alerting.
              Peer(p.networkListener)->Alerting(1, 8);
              Peer(p.networkListener)->Connect(nullptr);
          },
          [](IsdnPair& p, Clients&) {
              Peer(p.networkListener)->Disconnect(Q931Cause(Q931Cause::NormalCallClearing), 0, 0);
          },
          [](IsdnPair&, Clients& c) { c.back()->Call()->Disconnect(Q931Cause(Q931Cause::NormalCallClearing), 0, 0); }},
         {"U 0x05", "N 0x0d", "U 0x7b", "N 0x02", "N 0x01", "N 0x07", "U 0x0f", "N 0x45", "U 0x4d", "N 0x5a"},
         {}},
        {"a call to every terminal, restarted by channel and by interface",
         Mode::PointToMultipoint,
         {call, [](IsdnPair& p, Clients&) { Peer(p.networkListener)->Connect(nullptr); },
          [](IsdnPair& p, Clients& c) {
              // From here on c.back() is the network's client, and the first call stays up beside
              // the new one. In the restart masks below bit n stands for channel n, and bit 0 for
              // the whole interface.
              c.push_back(std::make_unique<RecordingClient>());
              p.NetworkCall(*c.back(), "2001");
          },
          [](IsdnPair& p, Clients&) { Peer(p.userListener)->Alerting(0, 0); },
          [](IsdnPair& p, Clients&) { p.network->RestartChannel(1 << 1); },
          [](IsdnPair& p, Clients&) { p.network->RestartChannel(1); }},
         {"U 0x05", "N 0x02", "N 0x07", "U 0x0f", "N 0x05", "U 0x02", "U 0x01", "N 0x46", "U 0x4e", "N 0x46",
          "U 0x4e"},
         {}},
        {"the link lost and set up again under an active call",
         Mode::PointToPoint,
         {call, [](IsdnPair& p, Clients&) { Peer(p.networkListener)->Connect(nullptr); },
          [](IsdnPair& p, Clients&) { p.networkL2->Q921Multiplex::FindDataLink(0)->Release(); }},
         {"U 0x05", "N 0x02", "N 0x07", "U 0x0f", "U 0x7d", "N 0x7d"},
         {}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Thread, clock and stacks are new for each scenario, so no timer or call of one can put a
        // frame into the next one's capture.
        TriggerThread owner;
        SeamClock clock(owner);
        std::unique_ptr<IsdnPair> pair;
        Clients clients;
        owner.Run([&] {
            pair = std::make_unique<IsdnPair>(scenario.mode);
            // The id counter belongs to the class and not to the pair, so it would otherwise carry
            // on from earlier calls and the ids in the table would not match.
            Q931Client::SetNextInvokeId(0);
        });
        for (const auto& step : scenario.steps) {
            // Stacks and clients are touched on their own thread only, and Settle() lets the
            // exchange come to rest before the next step looks for its result.
            owner.Run([&] { step(*pair, clients); });
            clock.Settle();
        }
        std::vector<IsdnWire::Frame> frames;
        owner.Run([&] { frames = pair->wire->Sent(); });
        std::vector<TsharkPacket> packets = DecodeLapd(frames, kEtsi);
        V messages;
        std::vector<const TsharkPacket*> facilities;
        // Packet i is taken to be frame i. tshark gives the content and the wire record gives the
        // direction.
        for (size_t i = 0; i < packets.size() && i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            // Checked before the skip below, so link-level frames without a Q.931 message have to
            // be well formed too.
            EXPECT_EQ(packets[i].Problems(), V{});
            V types = packets[i].Values("q931.message_type");
            if (types.empty())
                continue;
            messages.push_back(std::string(frames[i].fromUser ? "U " : "N ") + types[0]);
            if (packets[i].Has("q932.ros.ROS"))
                facilities.push_back(&packets[i]);
        }
        EXPECT_EQ(messages, scenario.messages);
        // Has to stop the test on a mismatch, because the loop below indexes components by the
        // position in facilities.
        ASSERT_EQ(facilities.size(), scenario.components.size());
        for (size_t i = 0; i < facilities.size(); ++i) {
            SCOPED_TRACE("facility " + std::to_string(i + 1));
            ExpectTsharkFields(*facilities[i], scenario.components[i]);
        }
        // The stacks go first and on their own thread: deleting an access still reports to the
        // clients of its live calls, so these have to outlive it.
        owner.Run([&] {
            pair.reset();
            clients.clear();
        });
    }
}

}  // namespace
