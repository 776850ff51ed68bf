// The multiplexer of each side with frames put in by hand: routing by SAPI
// and TEI, broadcasts both ways, and the TEI management of the user side
// (identity request with its T202 repetitions, check and remove) and of the
// network side (assignment from 64 with its wrap, denial, checks after an
// MDL error, frames for TEIs it never assigned).

#include "kernel/OSBuf.h"
#include "q921/Q921DataLink.h"
#include "q921/Q921Nt.h"
#include "q921/Q921Te.h"
#include "tests/q921/Q921Frames.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/SeamClock.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace q921test;

namespace {

// Control octets with P/F clear, since UFrame adds that bit itself.
constexpr uint8_t kRR = 0x01;
constexpr uint8_t kSABME = 0x6F, kUI = 0x03, kUA = 0x63;

// One multiplexer sits between a recording layer 1 and a recording layer 3, and calls into the
// stack go through owner.Run. Frames, Sent and Events hand over what was recorded since the last
// call and empty the record, so a test calls them also just to discard setup traffic. Frames and
// Sent drain the same list: a frame read by one is gone for the other.
template <class Side>
class SideTest : public testing::Test {
protected:
    void SetUp() override {
        owner.Run([&] {
            l1 = std::make_unique<Layer1>();
            l3 = std::make_unique<Layer3>();
            mux = std::make_unique<Side>("side", l1.get(), true);
            mux->Bind(l3.get());
            // Reports layer 1 as up. It comes last because the multiplexer must already stand
            // behind l1 and have its layer 3 bound.
            l1->Peer()->ConnectIndication(nullptr);
        });
    }

    void TearDown() override {
        owner.Run([&] {
            // The multiplexer goes first: it was given raw pointers to both layers and reports the
            // release of its remaining links to layer 3 while it is being deleted.
            mux.reset();
            l3.reset();
            l1.reset();
        });
    }

    void Rx(const Bytes& frame) {
        // Frames from the wire enter through layer 1's peer. Calling mux->DataIndication directly
        // is the other direction, data coming down from layer 3.
        owner.Run([&] { l1->Peer()->DataIndication(ToBuf(frame)); });
    }

    void Run(const std::function<void()>& work) { owner.Run(work); }

    std::vector<Bytes> Frames() {
        std::vector<Bytes> out;
        owner.Run([&] {
            out = l1->frames;
            l1->frames.clear();
        });
        return out;
    }

    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        // commandCR is the C/R value of this side's own commands, 0 for the user and 1 for the
        // network, so Describe prints C or R correctly for either fixture.
        for (const Bytes& f : Frames())
            out.push_back(Describe(f, mux->commandCR));
        return out;
    }

    std::vector<std::string> Events() {
        std::vector<std::string> out;
        owner.Run([&] {
            out = l3->events;
            l3->events.clear();
        });
        return out;
    }

    // The data links, as (TEI, state) pairs.
    std::vector<std::pair<int, int>> Links() {
        // State 5 in the expected pairs is a link that has sent SABME and still waits for the UA.
        std::vector<std::pair<int, int>> out;
        owner.Run([&] {
            OSListIterator it(&mux->datalinks);
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                auto* link = static_cast<Q921DataLink*>(o);
                out.emplace_back(link->tei, link->state);
            }
        });
        return out;
    }

    // The first address octet names the TEI wanted. The default 127 leaves the choice to the
    // multiplexer: on the user side TEI 0, or an assigned one after InitialTEI(127).
    void Establish(int teiOctet = 127) {
        owner.Run([&] {
            OSIOAddress address(nullptr);
            address.address.assign(2, '\0');
            address.address[0] = static_cast<char>(teiOctet);
            mux->ConnectIndication(&address);
        });
    }

    // Declared before the clock, which is built on it, and before the stack, so it is destroyed
    // after them.
    TriggerThread owner;
    SeamClock clock{owner};
    std::unique_ptr<Layer1> l1;
    std::unique_ptr<Layer3> l3;
    std::unique_ptr<Side> mux;
};

using UserTest = SideTest<Q921Te>;
using NetworkTest = SideTest<Q921Nt>;

// Message types used in these tests: 1 identity request, 2 assigned, 3 denied, 4 check request, 5
// check response, 6 remove, 7 verify. The ai text is hexadecimal, as Describe prints it.
std::string Mgmt(int type, int ri, const char* ai) {
    return "MGMT type=" + std::to_string(type) + " ri=" + std::to_string(ri) + " ai=" + ai;
}

// The user side picks the reference itself, so tests read it from the request and echo it in the
// answer. A frame that ends before the type octet gives -1.
int RiOf(const Bytes& f) { return f.size() >= 7 ? f[4] << 8 | f[5] : -1; }

// ---- user side ------------------------------------------------------------------

TEST_F(UserTest, WithTheFixedTEIAnEstablishRequestSendsSABMEAtOnce) {
    Establish();
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], UFrame(0, 0, kSABME, true));
    EXPECT_EQ(Links(), (std::vector<std::pair<int, int>>{{0, 5}}));
    // The network answers: layer 3 learns the TEI, 0, from the address.
    Rx(UFrame(0, 0, kUA, true));
    EXPECT_EQ(Events(), std::vector<std::string>{"connect 0"});
}

TEST_F(UserTest, AnAutomaticTEIIsAskedForOnceAndTheMatchingAssignmentIsTaken) {
    Run([&] { mux->InitialTEI(127); });
    Establish();
    clock.Elapse(100);
    Establish();  // while the request runs: no second request
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Describe(frames[0], 0), Mgmt(1, RiOf(frames[0]), "ff"));
    EXPECT_EQ(frames[0][0], 0xFC);  // SAPI 63, command from the user side
    int ri = RiOf(frames[0]);
    // An assignment for another terminal's request is not ours.
    Rx(Management(1, (ri + 1) & 0xFFFF, 2, {0x81}));
    EXPECT_EQ(Frames().size(), 0u);
    // Ai 0x81 is TEI 64 with the extension bit: 64 * 2 + 1 = 129. With the right reference the
    // link is made and the waiting establish request goes on to its SABME at once.
    Rx(Management(1, ri, 2, {0x81}));
    frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], UFrame(0, 64, kSABME, true));
    EXPECT_EQ(Links(), (std::vector<std::pair<int, int>>{{64, 5}}));
    // The request is over: T202 does not repeat it.
    clock.Elapse(2000);
    EXPECT_EQ(Sent(), std::vector<std::string>{});
}

TEST_F(UserTest, ADeniedRequestIsRepeatedEveryTwoSecondsWithANewReferenceFourTimesInAll) {
    Run([&] { mux->InitialTEI(127); });
    Establish();
    std::vector<int> references = {RiOf(Frames().at(0))};
    // The denial brings no immediate retry; the next request still waits for T202.
    Rx(Management(1, references[0], 3, {0xFF}));
    // One request is already out, so three rounds make four. Silence for 1999 ms and a frame on
    // the next one pin the interval to exactly 2000 ms.
    for (int i = 0; i < 3; ++i) {
        clock.Elapse(1999);
        EXPECT_EQ(Frames().size(), 0u);
        clock.Elapse(1);
        std::vector<Bytes> frames = Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0][6], 1);
        references.push_back(RiOf(frames[0]));
        // Compares with the reference just before it, so a late answer to the old request could
        // not match the new one.
        EXPECT_NE(references.back(), references[references.size() - 2]);
    }
    clock.Elapse(2000);
    EXPECT_EQ(Frames().size(), 0u);
    Run([&] { EXPECT_EQ(mux->procedure, Q921Te::Idle); });
    // Given up: a new establish request starts a new request.
    Establish();
    EXPECT_EQ(Frames().size(), 1u);
}

TEST_F(UserTest, ACheckForAllTEIsIsAnsweredWithOneResponseListingEveryLink) {
    Run([&] {
        // The links get their TEIs directly, without the assignment procedure, which keeps
        // management frames out of the record.
        for (unsigned char tei : {64, 66}) {
            Q921DataLink* link = mux->NewDataLink();
            link->AssignTEI(tei);
        }
    });
    // Ai 0xFF is TEI 127, which asks for all. In the answer TEI 64 is 64 * 2 = 0x80 with the
    // extension bit clear, and TEI 66, being last, is 66 * 2 + 1 = 0x85.
    Rx(Management(1, 0, 4, {0xFF}));
    // Every Ai octet but the last has its extension bit clear.
    EXPECT_EQ(Sent(), std::vector<std::string>{Mgmt(5, 0, "80,85")});
    Rx(Management(1, 0, 4, {0x81}));
    // Only the message type is compared, so the test leaves open which TEIs the answer to a check
    // of one TEI lists.
    EXPECT_EQ(Sent().at(0).substr(0, 12), "MGMT type=5 ");
    Rx(Management(1, 0, 4, {0x83}));  // TEI 65: not ours
    EXPECT_EQ(Sent(), std::vector<std::string>{});
}

TEST_F(UserTest, ACheckDoesNotEndARunningIdentityRequest) {
    Run([&] { mux->InitialTEI(127); });
    Establish();
    int ri = RiOf(Frames().at(0));
    Rx(Management(1, 0, 4, {0xFF}));  // no links yet: no answer
    EXPECT_EQ(Frames().size(), 0u);
    // Ai 0x85 is 133, TEI 66. The assignment is still taken, which shows that the check in between
    // did not use up the pending reference.
    Rx(Management(1, ri, 2, {0x85}));
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], UFrame(0, 66, kSABME, true));
}

TEST_F(UserTest, AnIdentityRemoveTakesTheLinkAwayAndItsReleaseReachesLayer3) {
    Run([&] { mux->InitialTEI(127); });
    Establish();
    // Reading the request's reference also empties the frame record; at() throws if no request was
    // sent.
    Rx(Management(1, RiOf(Frames().at(0)), 2, {0x81}));
    Rx(UFrame(0, 64, kUA, true));
    EXPECT_EQ(Events(), std::vector<std::string>{"connect 64"});
    Rx(Management(1, 0, 6, {0x83}));  // another TEI
    EXPECT_EQ(Links().size(), 1u);
    Rx(Management(1, 0, 6, {0x81}));
    EXPECT_EQ(Links().size(), 0u);
    // The link has left the list already, but its disconnect is reported by a trigger that runs
    // later, so the clock has to move first.
    clock.Elapse(1);
    EXPECT_EQ(Events(), std::vector<std::string>{"disconnect 5 64"});
}

TEST_F(UserTest, TheNetworksSABMEForTheFixedTEICreatesTheLink) {
    Rx(UFrame(1, 0, kSABME, true));
    EXPECT_EQ(Sent(), std::vector<std::string>{"UA R F=1"});
    EXPECT_EQ(Events(), std::vector<std::string>{"connect 0"});
    // Any other frame for a TEI without a link is dropped without answer.
    Rx(SFrame(1, 5, kRR, 0, true));
    EXPECT_EQ(Frames().size(), 0u);
}

TEST_F(UserTest, OnlyUIFramesOnTheBroadcastTEIGoUp) {
    // 0x02 is SAPI 0 with the network's command bit. Layer 3 gets the TEI octet followed by the
    // three information octets, hence a length of 4.
    Rx({0x02, 0xFF, kUI, 0x08, 0x01, 0x05});
    EXPECT_EQ(Events(), std::vector<std::string>{"data 127 4"});
    Run([&] { EXPECT_EQ(l3->data.back(), (Bytes{127, 0x08, 0x01, 0x05})); });
    Rx(UFrame(1, 127, kSABME, true));
    Rx(IFrame(1, 127, 0, 0, false, {0x08}));
    Rx({0x02, 0xFF, kUI});  // empty: still UI
    EXPECT_EQ(Events(), std::vector<std::string>{"data 127 1"});
    EXPECT_EQ(Frames().size(), 0u);
}

TEST_F(UserTest, ABroadcastFromLayer3GoesOutAsAUICommandOnTEI127) {
    // The leading 127 only tells the multiplexer where to send. On the wire it becomes the address
    // 00 FF, followed by the UI control 0x03.
    Run([&] { mux->DataIndication(ToBuf({127, 0x08, 0x01, 0x02})); });
    EXPECT_EQ(Frames(), (std::vector<Bytes>{{0x00, 0xFF, 0x03, 0x08, 0x01, 0x02}}));
    // Data for a TEI without a link is dropped.
    Run([&] { mux->DataIndication(ToBuf({5, 0x08})); });
    EXPECT_EQ(Frames().size(), 0u);
}

TEST_F(UserTest, ShortManagementFramesAndUnknownSAPIsAreDropped) {
    Run([&] { mux->InitialTEI(127); });
    Establish();
    int ri = RiOf(Frames().at(0));
    Bytes assigned = Management(1, ri, 2, {0x81});
    assigned.pop_back();  // no Ai octet
    Rx(assigned);
    // Two octets hold an address but no control field.
    Rx({0xFE, 0xFF});
    Rx({static_cast<uint8_t>(16 << 2 | 2), 0x01, 0x7F});
    EXPECT_EQ(Links().size(), 0u);
    EXPECT_EQ(Frames().size(), 0u);
    // The correct assignment still works, so none of the dropped frames ended the request.
    Rx(Management(1, ri, 2, {0x81}));
    EXPECT_EQ(Links().size(), 1u);
}

TEST_F(UserTest, UnsolicitedUAandExhaustedRetriesRemoveTheLink) {
    Establish();
    Rx(UFrame(0, 0, kUA, true));
    Events();
    // The first UA answered the SABME; this one answers nothing, and the link is taken out for it.
    Rx(UFrame(0, 0, kUA, true));  // MDL error C
    EXPECT_EQ(Links().size(), 0u);
    clock.Elapse(1);
    EXPECT_EQ(Events(), std::vector<std::string>{"disconnect 5 0"});
    // A new request makes a new link.
    Establish();
    EXPECT_EQ(Links(), (std::vector<std::pair<int, int>>{{0, 5}}));
}

TEST_F(UserTest, TheFrameTraceNamesEachFrameAndReadsAnAiListOnlyAsFarAsTheFrameGoes) {
    Run([&] {
        mux->trace = true;
        for (unsigned char tei : {64, 66}) {
            Q921DataLink* link = mux->NewDataLink();
            link->AssignTEI(tei);
        }
    });
    // Drops whatever was written so far, so the lines looked for below come from these four
    // received frames and the one answer.
    TestConsole().Clear();
    Rx(Management(1, 0, 4, {0xFF}));  // answered with the list 64, 66
    Rx(IFrame(1, 64, 5, 3, true, {0x08}));
    Rx(SFrame(0, 64, kRR, 2, true));
    // A list whose extension bits never end: read up to the frame's end.
    Rx(Management(1, 9, 5, {0x80, 0x82}));
    std::string log = TestConsole().Text();
    // The trace shows Ai octets as raw decimal numbers, extension bit included: 0x80 and 0x85
    // appear as 128 and 133, not as TEIs 64 and 66. Each line is searched for on its own, so their
    // order is not checked.
    for (const char* line : {"Q921: side Rx C DLCI(63,127) UI    P=0 ",
                             "Q921: Rx side L2 MGMT TEI IdentCheckRequest Ai=255",
                             "Q921: side Tx C DLCI(63,127) UI    P=0 ",
                             "Q921: Tx side L2 MGMT TEI IdentCheckResponse Ri=0 Ai=128, 133",
                             "Q921: side Rx C DLCI(0,64) I     P=1 NR=3   NS=5  ",
                             "Q921: side Rx R DLCI(0,64) RR    F=1 NR=2  ",
                             "Q921: Rx side L2 MGMT TEI IdentCheckResponse Ri=9 Ai=128, 130"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// ---- network side ------------------------------------------------------------------

TEST_F(NetworkTest, TEIsAreAssignedFrom64OnAndTheSearchWrapsAfter126) {
    Rx(Management(0, 0x1234, 1, {0xFF}));
    Rx(Management(0, 0x1235, 1, {0xFF}));
    EXPECT_EQ(Sent(), (std::vector<std::string>{Mgmt(2, 0x1234, "81"), Mgmt(2, 0x1235, "83")}));
    // Moves the search to the last automatic TEI without assigning all those before it. The next
    // request gets 126, Ai 126 * 2 + 1 = 0xfd, and the one after wraps past 64 and 65 to 66, Ai
    // 0x85.
    Run([&] { mux->nextTei = 126; });
    Rx(Management(0, 7, 1, {0xFF}));
    Rx(Management(0, 8, 1, {0xFF}));  // 64 and 65 are taken
    EXPECT_EQ(Sent(), (std::vector<std::string>{Mgmt(2, 7, "fd"), Mgmt(2, 8, "85")}));
    EXPECT_EQ(Links().size(), 4u);
    // The network's messages are commands of its own: C/R 1.
    Rx(Management(0, 9, 1, {0xFF}));
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], 0xFE);
}

TEST_F(NetworkTest, WhenEveryAutomaticTEIIsTakenARequestIsLeftUnanswered) {
    // Automatic TEIs run from 64 to 126, which is 126 - 64 + 1 = 63 of them.
    for (int i = 0; i < 63; ++i)
        Rx(Management(0, i, 1, {0xFF}));
    EXPECT_EQ(Frames().size(), 63u);
    Rx(Management(0, 99, 1, {0xFF}));
    EXPECT_EQ(Frames().size(), 0u);
}

TEST_F(NetworkTest, ARequestForAGivenTEIIsDeniedAndOneForAFixedTEIIgnored) {
    Rx(Management(0, 0x4242, 1, {0x8D}));  // TEI 70
    // The denial returns both the reference and the Ai of the request.
    EXPECT_EQ(Sent(), std::vector<std::string>{Mgmt(3, 0x4242, "8d")});
    Rx(Management(0, 1, 1, {0x0B}));  // TEI 5
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    EXPECT_EQ(Links().size(), 0u);
}

TEST_F(NetworkTest, ASABMEIsTakenForAFixedOrAnAssignedTEIOnly) {
    Rx(UFrame(0, 70, kSABME, true));  // never assigned
    // The remove names the TEI as Ai 70 * 2 + 1 = 0x8d and goes out twice, as the procedure asks,
    // in case one is lost.
    EXPECT_EQ(Sent(), (std::vector<std::string>{Mgmt(6, 0, "8d"), Mgmt(6, 0, "8d")}));
    Rx(UFrame(0, 5, kSABME, true));
    EXPECT_EQ(Sent(), std::vector<std::string>{"UA R F=1"});
    EXPECT_EQ(Events(), std::vector<std::string>{"connect 5"});
    Rx(Management(0, 3, 1, {0xFF}));
    // Throws away the assignment message so that the next Sent holds the UA alone.
    Frames();
    // Sent with P clear: the UA has to copy the bit and answer F=0.
    Rx(UFrame(0, 64, kSABME, false));
    EXPECT_EQ(Sent(), std::vector<std::string>{"UA R F=0"});
    EXPECT_EQ(Events(), std::vector<std::string>{"connect 64"});
}

TEST_F(NetworkTest, AStrayFrameOnTheBroadcastTEIRemovesNobody) {
    // TEI 127 was never assigned either, but answering it as TEI 70 is answered above would send a
    // remove for 127, and that addresses every terminal.
    Rx(UFrame(0, 127, kSABME, true));
    Rx({0x00, 0xFF, kUI, 0x08});
    EXPECT_EQ(Frames().size(), 0u);
    EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(NetworkTest, AnEstablishRequestNamingATEIEstablishesThatLink) {
    Rx(Management(0, 3, 1, {0xFF}));
    Rx(Management(0, 4, 1, {0xFF}));
    Frames();
    // Two links exist here, so the SABME shows that the octet in the address chose between them.
    Establish(65);
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], UFrame(1, 65, kSABME, true));
    // 127 stands for the access's own TEI; the fixed TEI 0 is made on demand.
    Establish(127);
    frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], UFrame(1, 0, kSABME, true));
}

TEST_F(NetworkTest, AFailedLinkIsCheckedAndRemovedWhenTwoTerminalsAnswer) {
    Rx(Management(0, 3, 1, {0xFF}));
    Frames();
    Establish(64);
    // Nobody answers, so these four waits use up the SABME and its repetitions; the last expiry
    // raises the MDL error that starts the identity check.
    for (int i = 0; i < 4; ++i)
        clock.Elapse(2500);
    std::vector<std::string> sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), Mgmt(4, 0, "81"));
    // Two responses with different references to a single check mean that two terminals hold TEI
    // 64.
    Rx(Management(0, 11, 5, {0x81}));
    Rx(Management(0, 12, 5, {0x81}));
    // The answers are only judged when the check's timer ends: nothing at 2499 ms, both removes at
    // 2500.
    clock.Elapse(2499);
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    clock.Elapse(1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{Mgmt(6, 0, "81"), Mgmt(6, 0, "81")}));
}

TEST_F(NetworkTest, AFailedLinkNobodyAnswersForIsRemovedAfterTwoChecksAndOneAnswerKeepsIt) {
    for (int answers : {0, 1}) {
        SCOPED_TRACE(answers);
        // Rebuilds the stack by hand, so each pass starts with no links and TEI 64 is again the
        // first one given out.
        TearDown();
        SetUp();
        Rx(Management(0, 3, 1, {0xFF}));
        Frames();
        Establish(64);
        for (int i = 0; i < 4; ++i)
            clock.Elapse(2500);
        EXPECT_EQ(Sent().back(), Mgmt(4, 0, "81"));
        if (answers > 0)
            Rx(Management(0, 11, 5, {0x81}));
        // After a failed link the check is repeated even when one terminal has answered, unlike
        // the verify case in the next test.
        clock.Elapse(2500);
        EXPECT_EQ(Sent(), std::vector<std::string>{Mgmt(4, 0, "81")});
        if (answers > 0)
            Rx(Management(0, 12, 5, {0x81}));
        clock.Elapse(2500);
        EXPECT_EQ(Sent(), std::vector<std::string>{});
        // With no answer the link is dropped without any remove message going out, since nothing
        // was sent; one answer per check keeps it.
        EXPECT_EQ(Links().size(), answers == 0 ? 0u : 1u);
    }
}

TEST_F(NetworkTest, AVerifyIsCheckedAndAnAnswerEndsTheCheck) {
    Rx(Management(0, 3, 1, {0xFF}));
    Frames();
    Rx(Management(0, 5, 7, {0x81}));
    EXPECT_EQ(Sent(), std::vector<std::string>{Mgmt(4, 0, "81")});
    // One response settles a check started by a verify, so the expiring timer neither repeats it
    // nor removes the TEI.
    Rx(Management(0, 6, 5, {0x81}));
    clock.Elapse(2500);
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    // Without an answer the check is repeated once.
    Rx(Management(0, 5, 7, {0x81}));
    Sent();
    clock.Elapse(2500);
    EXPECT_EQ(Sent(), std::vector<std::string>{Mgmt(4, 0, "81")});
    clock.Elapse(2500);
    EXPECT_EQ(Sent(), std::vector<std::string>{});
}

TEST_F(NetworkTest, DeletingTheMultiplexerDeletesLinksWaitingForTheirDeleteTrigger) {
    Rx(UFrame(0, 5, kSABME, true));
    Rx(UFrame(0, 6, kSABME, true));
    Events();
    // Both steps share one Run so that no trigger comes between them. The link for TEI 5 is then
    // off the list but not yet deleted, while TEI 6 is still listed; the multiplexer's deletion
    // reports the listed one first.
    Run([&] {
        mux->RemoveDataLink(mux->FindDataLink(5));
        // Deleted before the trigger fires: both links report their release.
        mux.reset();
        EXPECT_EQ(l3->events, (std::vector<std::string>{"disconnect 5 6", "disconnect 5 5"}));
    });
}

}  // namespace
