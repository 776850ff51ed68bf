// A terminal gets an automatic TEI, sets up its link, exchanges numbered
// frames, answers an identity check and releases the link; tshark's LAPD and
// TEI-management dissectors read every frame of the exchange with the
// numbers and TEI actions the procedure gives, and none is malformed.

#include "kernel/OSBuf.h"
#include "q921/Q921DataLink.h"
#include "q921/Q921Nt.h"
#include "q921/Q921Te.h"
#include "tests/q921/LapdCapture.h"
#include "tests/q921/Q921Frames.h"
#include "tests/support/IsdnWire.h"
#include "tests/support/SeamClock.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <memory>

using namespace q921test;

namespace {

// STATUS ENQUIRY on call reference 1: a Q.931 message without elements.
const Bytes kEnquiry = {0x08, 0x01, 0x01, 0x75};

// The whole exchange is played before anything is decoded. The capture is then compared row by row
// with a table in wire order, so a step added above needs its rows at the matching place.
TEST(Q921TsharkTest, AnAutomaticTEIALinkAndItsNumberedFramesDecodeAsSent) {
    TriggerThread owner;
    SeamClock clock(owner);
    std::unique_ptr<IsdnWire> wire;
    std::unique_ptr<Layer3> userL3, networkL3;
    std::unique_ptr<Q921Te> user;
    std::unique_ptr<Q921Nt> network;
    owner.Run([&] {
        wire = std::make_unique<IsdnWire>();
        userL3 = std::make_unique<Layer3>();
        networkL3 = std::make_unique<Layer3>();
        user = std::make_unique<Q921Te>("user", wire->UserEnd(), true);
        network = std::make_unique<Q921Nt>("network", wire->NetworkEnd(), true);
        user->Bind(userL3.get());
        network->Bind(networkL3.get());
        user->InitialTEI(127);
        wire->Connect();
        // An empty address names no TEI, so the user side asks for one as InitialTEI(127) set it
        // up.
        OSIOAddress address(nullptr);
        user->ConnectIndication(&address);
    });
    clock.Settle();
    auto send = [&](Q921Multiplex* mux, int count) {
        owner.Run([&] {
            for (int i = 0; i < count; ++i) {
                // The leading 64 tells the multiplexer which link to use, and it relies on the
                // network assigning 64 to its first terminal. tshark sees only the enquiry after
                // it.
                Bytes message = {64};
                message.insert(message.end(), kEnquiry.begin(), kEnquiry.end());
                mux->DataIndication(ToBuf(message));
            }
        });
        // Letting each step finish puts its acknowledgements on the wire before the next step's
        // frames, which the fixed table depends on.
        clock.Settle();
    };
    send(user.get(), 2);
    send(network.get(), 1);
    // Started directly, because the procedure would otherwise wait for a link failure or a verify.
    owner.Run([&] { network->SendIdentityCheck(64); });
    clock.Settle();
    owner.Run([&] { user->FirstDataLink()->Release(); });
    clock.Settle();

    std::vector<IsdnWire::Frame> frames;
    owner.Run([&] { frames = wire->Sent(); });
    const TsharkFields expected[] = {
        {{"lapd.direction", "0"}, {"lapd.sapi", "63"}, {"lapd.tei", "127"}, {"tei.msg", "1"}, {"tei.action", "127"}},
        {{"lapd.direction", "1"}, {"lapd.sapi", "63"}, {"lapd.tei", "127"}, {"tei.msg", "2"}, {"tei.action", "64"}},
        {{"lapd.sapi", "0"}, {"lapd.tei", "64"}, {"lapd.cr", "0"}, {"lapd.control.u_modifier_cmd", "0x1b"},
         {"lapd.control.p", "1"}},
        {{"lapd.tei", "64"}, {"lapd.cr", "0"}, {"lapd.control.u_modifier_resp", "0x18"}, {"lapd.control.f", "1"}},
        {{"lapd.tei", "64"}, {"lapd.control.n_s", "0"}, {"lapd.control.n_r", "0"}, {"q931.message_type", "0x75"}},
        {{"lapd.tei", "64"}, {"lapd.control.n_s", "1"}, {"lapd.control.n_r", "0"}, {"q931.message_type", "0x75"}},
        {{"lapd.direction", "1"}, {"lapd.control.s_ftype", "0x0000"}, {"lapd.control.n_r", "1"}},
        {{"lapd.direction", "1"}, {"lapd.control.s_ftype", "0x0000"}, {"lapd.control.n_r", "2"}},
        {{"lapd.direction", "1"}, {"lapd.cr", "1"}, {"lapd.control.n_s", "0"}, {"lapd.control.n_r", "2"},
         {"q931.message_type", "0x75"}},
        {{"lapd.direction", "0"}, {"lapd.cr", "1"}, {"lapd.control.s_ftype", "0x0000"}, {"lapd.control.n_r", "1"}},
        {{"lapd.direction", "1"}, {"tei.msg", "4"}, {"tei.action", "64"}},
        {{"lapd.direction", "0"}, {"tei.msg", "5"}, {"tei.action", "64"}},
        {{"lapd.direction", "0"}, {"lapd.control.u_modifier_cmd", "0x10"}, {"lapd.control.p", "1"}},
        {{"lapd.direction", "1"}, {"lapd.control.u_modifier_resp", "0x18"}, {"lapd.control.f", "1"}},
    };
    // Has to stop the test on a mismatch, since the loop below uses one index for frames, packets
    // and expected rows.
    ASSERT_EQ(frames.size(), std::size(expected));
    std::vector<TsharkPacket> packets = DecodeLapd(frames);
    ASSERT_EQ(packets.size(), frames.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        // The command bit depends on the sender, 0 for user frames and 1 for network frames.
        SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + Describe(frames[i].bytes, frames[i].fromUser ? 0 : 1));
        ExpectTsharkFields(packets[i], expected[i]);
    }

    // The stacks go before the wire whose ends they were given.
    owner.Run([&] {
        user.reset();
        network.reset();
        wire.reset();
    });
}

}  // namespace
