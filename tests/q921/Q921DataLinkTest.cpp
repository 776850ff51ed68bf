// One LAPD data link driven frame by frame: the state-by-event table of its
// U frames and requests, I frames in windows of 7 and 1, supervisory frames,
// REJ recovery, the T200 and T203 rules on the clock seam, queue limits and
// frames shorter or longer than the layout allows. After every event the
// sent queue holds (V(S) - V(A)) mod 128 frames.
//
// The link belongs to a multiplexer of the user side (commands carry C/R 0),
// so the peer's commands carry C/R 1 and its responses C/R 0.

#include "kernel/OSBuf.h"
#include "q921/Q921DataLink.h"
#include "q921/Q921Multiplex.h"
#include "tests/q921/Q921Frames.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/SeamClock.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace q921test;

namespace {

constexpr int kPeerCommand = 1;
constexpr int kPeerResponse = 0;
// The U frame octets have the P/F bit (0x10) clear; the flag is handed to UFrame as a separate
// argument.
constexpr uint8_t kRR = 0x01, kRNR = 0x05, kREJ = 0x09;
constexpr uint8_t kSABME = 0x6F, kDM = 0x0F, kUI = 0x03, kDISC = 0x43, kUA = 0x63, kFRMR = 0x87;

// Keeps the MDL errors its data links raise.
class RecordingMultiplex : public Q921Multiplex {
public:
    using Q921Multiplex::Q921Multiplex;
    // The letter is noted before the base class acts on it, so recording leaves the normal
    // handling in place. Letters pile up in the order raised until Errors() takes them.
    void MDLErrorIndication(char letter, Q921DataLink* link) override {
        errors += letter;
        Q921Multiplex::MDLErrorIndication(letter, link);
    }
    std::string errors;
};

// Values copied out of the link on the stack's thread, so that the test's thread can compare them
// later without touching the link.
struct Snapshot {
    int state = 0;
    unsigned sent = 0;
    int outstanding = 0;  // (V(S) - V(A)) mod 128
    unsigned queued = 0;
};

// The link and its neighbours live on the thread of owner. The helpers below go there through
// owner.Run, copy out what they need and let the test's thread compare it.
class DataLinkTest : public testing::Test {
protected:
    void SetUp() override { Make(true); }

    void TearDown() override {
        // The multiplexer goes first, since it was given pointers to both layers, and the deletion
        // happens on the stack's thread like the creation.
        owner.Run([&] {
            delete mux;
            delete l3;
            delete l1;
        });
    }

    // Builds a fresh multiplexer with one data link; window true gives k = 7 and false k = 1.
    // SetUp has already made a stack, so a test that calls this again replaces it, and whatever
    // the old link had reached, queued or reported is gone.
    void Make(bool window) {
        owner.Run([&] {
            if (mux != nullptr) {
                delete mux;
                delete l3;
                delete l1;
            }
            l1 = new Layer1;
            l3 = new Layer3;
            mux = new RecordingMultiplex("dl", l1, window);
            mux->Bind(l3);
            mux->PhysConnectIndication(nullptr);
            link = mux->NewDataLink();
        });
    }

    // Runs an event on the stack's thread; every event keeps the sent
    // queue as long as the outstanding count.
    void Do(const std::function<void()>& event) {
        // The snapshot is taken in the same Run as the event, so no other work of that thread
        // comes between the two. Time that passes through clock.Elapse does not go through this
        // check.
        Snapshot s;
        owner.Run([&] {
            event();
            s = Take();
        });
        EXPECT_EQ(s.sent, static_cast<unsigned>(s.outstanding)) << "sent queue and V(S) - V(A) differ";
    }

    Snapshot Take() {
        Snapshot s;
        s.state = link->state;
        s.sent = link->SentCount();
        // The mask keeps the difference right when V(S) has wrapped: V(S) = 1 and V(A) = 126 give
        // -125, which masks to 3.
        s.outstanding = (link->vs - link->va) & 0x7F;
        s.queued = link->QueuedCount();
        return s;
    }

    Snapshot Now() {
        Snapshot s;
        owner.Run([&] { s = Take(); });
        return s;
    }

    void Rx(const Bytes& frame) {
        Do([&] { link->Receive(ToBuf(frame)); });
    }

    // Frame i of a call is size octets of value i. Each request is an event of its own, so the
    // queue check runs after every frame and not just after the last.
    void Send(int n, int size = 5) {
        for (int i = 0; i < n; ++i)
            Do([&] { link->DataRequest(ToBuf(Bytes(static_cast<size_t>(size), static_cast<uint8_t>(i)))); });
    }

    // What the link sent since the last call.
    std::vector<std::string> Sent() {
        // Takes the frames as text and empties the list, so a later call sees only what is new.
        // Tests also call it for that effect alone, to drop the frames of a preparing step.
        std::vector<std::string> out;
        owner.Run([&] {
            for (const auto& f : l1->frames)
                out.push_back(Describe(f, 0));
            l1->frames.clear();
        });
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

    std::string Errors() {
        std::string out;
        owner.Run([&] {
            out = mux->errors;
            mux->errors.clear();
        });
        return out;
    }

    // Drops the traces of a preparation, so that the next checks see only what the tested event
    // caused.
    void Forget() {
        Sent();
        Events();
        Errors();
    }

    // Brings the link from TEIUnassigned to the state by its own procedures.
    void Reach(int state) {
        // The steps add up by state number: 1 needs none, 4 the first, 5 the first two, and 6, 7
        // and 8 first bring the link up to 7. From there 6 asks for release and 8 lets time pass.
        if (state >= Q921DataLink::TEIAssigned)
            Do([&] { link->AssignTEI(0); });
        if (state >= Q921DataLink::AwaitingEstablishment)
            Do([&] { link->Establish(); });
        // The UA with F=1 answers the SABME that Establish sent; without it the link would stay in
        // 5.
        if (state >= Q921DataLink::AwaitingRelease)
            Rx(UFrame(kPeerResponse, 0, kUA, true));
        if (state == Q921DataLink::AwaitingRelease)
            Do([&] { link->Release(); });
        // Nothing is outstanding here, so the timer that expires after these 10 s is T203, and its
        // enquiry moves the link to 8.
        if (state == Q921DataLink::TimerRecovery)
            clock.Elapse(10000);
        ASSERT_EQ(Now().state, state);
        Forget();
    }

    // Declared before clock, which is constructed with it and must be destroyed before it.
    TriggerThread owner;
    SeamClock clock{owner};
    Layer1* l1 = nullptr;
    Layer3* l3 = nullptr;
    RecordingMultiplex* mux = nullptr;
    Q921DataLink* link = nullptr;
};

// One cell of the state table: the state to start from, the event, and the frames, state, layer 3
// events and error letters expected after it.
struct Row {
    const char* name;
    int from;
    // Gets the link at the time of the call, because the rows are built before Make creates the
    // link each of them runs on.
    std::function<void(DataLinkTest&, Q921DataLink*)> event;
    std::vector<std::string> sent;
    int to;
    std::vector<std::string> events;
    const char* errors;
};

TEST_F(DataLinkTest, UnnumberedFramesAndRequestsFollowTheStateTable) {
    // The closure holds its own copy of the frame, as it runs long after the argument f is gone.
    auto rx = [](Bytes f) { return [f](DataLinkTest&, Q921DataLink* link) { link->Receive(ToBuf(f)); }; };
    auto sabme = [&](bool p) { return rx(UFrame(kPeerCommand, 0, kSABME, p)); };
    auto disc = [&](bool p) { return rx(UFrame(kPeerCommand, 0, kDISC, p)); };
    auto ua = [&](bool f) { return rx(UFrame(kPeerResponse, 0, kUA, f)); };
    auto dm = [&](bool f) { return rx(UFrame(kPeerResponse, 0, kDM, f)); };
    const std::vector<std::string> none;
    // States: 1 TEIUnassigned, 4 TEIAssigned, 5 AwaitingEstablishment, 6 AwaitingRelease, 7
    // established, 8 TimerRecovery. F=1 marks the answer to a poll, so UA F=1 completes the set-up
    // in 5, while UA F=0 there changes nothing and raises D. A SABME in 7 or 8 gives no connect
    // event here because no frame is outstanding; a later test shows the other case.
    const Row rows[] = {
        {"SABME P=0 in 4", 4, sabme(false), {"UA R F=0"}, 7, {"connect 0"}, ""},
        {"SABME P=1 in 4", 4, sabme(true), {"UA R F=1"}, 7, {"connect 0"}, ""},
        {"SABME in 5", 5, sabme(true), {"UA R F=1"}, 5, none, ""},
        {"SABME in 6", 6, sabme(true), {"DM R F=1"}, 6, none, ""},
        {"SABME in 7", 7, sabme(true), {"UA R F=1"}, 7, none, "F"},
        {"SABME in 8", 8, sabme(false), {"UA R F=0"}, 7, none, "F"},
        {"SABME in 1", 1, sabme(true), none, 1, none, ""},
        {"DISC in 4", 4, disc(true), {"DM R F=1"}, 4, none, ""},
        {"DISC in 5", 5, disc(false), {"DM R F=0"}, 5, none, ""},
        {"DISC in 6", 6, disc(true), {"UA R F=1"}, 6, none, ""},
        {"DISC in 7", 7, disc(true), {"UA R F=1"}, 4, {"disconnect 5 0"}, ""},
        {"DISC in 8", 8, disc(true), {"UA R F=1"}, 4, {"disconnect 5 0"}, ""},
        {"UA F=1 in 5", 5, ua(true), none, 7, {"connect 0"}, ""},
        {"UA F=0 in 5", 5, ua(false), none, 5, none, "D"},
        {"UA F=0 in 4", 4, ua(false), none, 4, none, "D"},
        {"UA F=1 in 7", 7, ua(true), none, 7, none, "C"},
        {"UA F=0 in 8", 8, ua(false), none, 8, none, "D"},
        {"UA F=1 in 6", 6, ua(true), none, 4, {"disconnect 5 0"}, ""},
        {"UA F=0 in 6", 6, ua(false), none, 6, none, "D"},
        {"DM F=0 in 4", 4, dm(false), {"SABME C P=1"}, 5, none, ""},
        {"DM F=1 in 4", 4, dm(true), none, 4, none, ""},
        {"DM F=1 in 5", 5, dm(true), none, 4, {"disconnect 5 0"}, ""},
        {"DM F=0 in 5", 5, dm(false), none, 5, none, ""},
        {"DM F=1 in 6", 6, dm(true), none, 4, {"disconnect 5 0"}, ""},
        {"DM F=0 in 6", 6, dm(false), none, 6, none, ""},
        {"DM F=1 in 7", 7, dm(true), none, 7, none, "B"},
        {"DM F=0 in 7", 7, dm(false), {"SABME C P=1"}, 5, none, "E"},
        {"DM F=1 in 8", 8, dm(true), {"SABME C P=1"}, 5, none, "B"},
        {"DM F=0 in 8", 8, dm(false), {"SABME C P=1"}, 5, none, "E"},
        {"FRMR in 7", 7, rx(UFrame(kPeerResponse, 0, kFRMR, false)), {"SABME C P=1"}, 5, none, "K"},
        {"FRMR in 4", 4, rx(UFrame(kPeerResponse, 0, kFRMR, false)), none, 4, none, ""},
        {"UI in 7", 7, rx(Bytes{0x02, 0x01, kUI, 'a', 'b', 'c'}), none, 7, {"unitdata 0 4"}, ""},
        {"UI in 4", 4, rx(Bytes{0x02, 0x01, kUI, 'a'}), none, 4, {"unitdata 0 2"}, ""},
        {"UI in 1", 1, rx(Bytes{0x02, 0x01, kUI, 'a'}), none, 1, none, ""},
        {"XID in 7", 7, rx(UFrame(kPeerCommand, 0, 0xAF, true)), none, 7, none, ""},
        {"Establish in 1", 1, [](DataLinkTest&, Q921DataLink* l) { l->Establish(); }, none, 3, none, ""},
        {"Establish in 4", 4, [](DataLinkTest&, Q921DataLink* l) { l->Establish(); }, {"SABME C P=1"}, 5, none, ""},
        {"Establish in 6", 6, [](DataLinkTest&, Q921DataLink* l) { l->Establish(); }, none, 6, none, ""},
        {"Establish in 7", 7, [](DataLinkTest&, Q921DataLink* l) { l->Establish(); }, {"SABME C P=1"}, 5, none, ""},
        {"Establish in 8", 8, [](DataLinkTest&, Q921DataLink* l) { l->Establish(); }, {"SABME C P=1"}, 5, none, ""},
        {"assign while establishing", 1,
         [](DataLinkTest&, Q921DataLink* l) {
             // Without a TEI, Establish only moves the link to 3 and sends nothing. The request is
             // remembered, and the SABME goes out when the TEI is assigned.
             l->Establish();
             l->AssignTEI(0);
         },
         {"SABME C P=1"}, 5, none, ""},
        {"Release in 7", 7, [](DataLinkTest&, Q921DataLink* l) { l->Release(); }, {"DISC C P=1"}, 6, none, ""},
        {"Release in 8", 8, [](DataLinkTest&, Q921DataLink* l) { l->Release(); }, {"DISC C P=1"}, 6, none, ""},
        {"Release in 4", 4, [](DataLinkTest&, Q921DataLink* l) { l->Release(); }, none, 4, none, ""},
        {"RemoveTEI in 4", 4, [](DataLinkTest&, Q921DataLink* l) { l->RemoveTEI(); }, none, 1, none, ""},
        {"RemoveTEI in 5", 5, [](DataLinkTest&, Q921DataLink* l) { l->RemoveTEI(); }, none, 1, {"disconnect 5 0"}, ""},
        {"RemoveTEI in 6", 6, [](DataLinkTest&, Q921DataLink* l) { l->RemoveTEI(); }, none, 1, none, ""},
        {"RemoveTEI in 7", 7, [](DataLinkTest&, Q921DataLink* l) { l->RemoveTEI(); }, none, 1, {"disconnect 5 0"}, ""},
        {"RemoveTEI in 8", 8, [](DataLinkTest&, Q921DataLink* l) { l->RemoveTEI(); }, none, 1, {"disconnect 5 0"}, ""},
        {"own receiver busy in 7", 7,
         [](DataLinkTest&, Q921DataLink* l) {
             // The repeated call must not send a second RNR; the row expects one RNR and then the
             // RR of the clearing.
             l->SetOwnReceiverBusy();
             l->SetOwnReceiverBusy();
             l->ClearOwnReceiverBusy();
         },
         {"RNR R F=0 NR=0", "RR R F=0 NR=0"}, 7, none, ""},
        {"own receiver busy in 4", 4, [](DataLinkTest&, Q921DataLink* l) { l->SetOwnReceiverBusy(); }, none, 4, none,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new link for each row keeps sequence numbers, timers and errors of one row out of the
        // next.
        Make(true);
        Reach(row.from);
        Do([&] { row.event(*this, link); });
        EXPECT_EQ(Sent(), row.sent);
        EXPECT_EQ(Now().state, row.to);
        EXPECT_EQ(Events(), row.events);
        EXPECT_EQ(Errors(), row.errors);
    }
}

TEST_F(DataLinkTest, AWindowOfSevenSendsSevenFramesBackToBackAndOneOfOneWaitsForEachAcknowledgement) {
    for (bool window : {true, false}) {
        int k = window ? 7 : 1;
        SCOPED_TRACE(k);
        Make(window);
        Reach(7);
        // Nine frames are more than either window holds: with k = 7 two stay queued, with k = 1
        // eight.
        Send(9);
        std::vector<std::string> first;
        for (int ns = 0; ns < k; ++ns)
            first.push_back("I C P=0 NS=" + std::to_string(ns) + " NR=0 [5]");
        EXPECT_EQ(Sent(), first);
        EXPECT_EQ(Now().queued, 9u - static_cast<unsigned>(k));
        // Acknowledging the first frame opens the window by one.
        Rx(SFrame(kPeerResponse, 0, kRR, 1, false));
        EXPECT_EQ(Sent(), std::vector<std::string>{"I C P=0 NS=" + std::to_string(k) + " NR=0 [5]"});
        // Acknowledging all that went out sends the next window.
        Rx(SFrame(kPeerResponse, 0, kRR, k + 1, false));
        std::vector<std::string> next;
        // Bounded by the nine frames and by the window. For k = 7 only frame 8 is left to go; for
        // k = 1 frame 2 goes and six keep waiting.
        for (int ns = k + 1; ns < 9 && ns < 2 * k + 1; ++ns)
            next.push_back("I C P=0 NS=" + std::to_string(ns) + " NR=0 [5]");
        EXPECT_EQ(Sent(), next);
        EXPECT_EQ(Now().outstanding, static_cast<int>(next.size()));
    }
}

TEST_F(DataLinkTest, InSequenceFramesAreAcknowledgedAndAGapIsRejectedOnce) {
    Reach(7);
    Rx(IFrame(kPeerCommand, 0, 0, 0, false, {1, 2, 3}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR R F=0 NR=1"});
    // Three octets arrive as a message of four, because the link puts one octet in front of the
    // information field.
    EXPECT_EQ(Events(), std::vector<std::string>{"data 0 4"});
    // Frame 1 is lost: 2 and 3 arrive.
    Rx(IFrame(kPeerCommand, 0, 2, 0, false, {9}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"REJ R F=0 NR=1"});
    // The REJ for frame 1 is still open, so a further frame out of order is dropped without
    // another REJ.
    Rx(IFrame(kPeerCommand, 0, 3, 0, false, {9}));
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    // A poll has to be answered even now, so the reply is an RR with F=1 that still asks for frame
    // 1.
    Rx(IFrame(kPeerCommand, 0, 3, 0, true, {9}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR R F=1 NR=1"});
    EXPECT_EQ(Events(), std::vector<std::string>{});
    // The retransmission from 1 on is taken again in order.
    Rx(IFrame(kPeerCommand, 0, 1, 0, true, {7}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR R F=1 NR=2"});
    Rx(IFrame(kPeerCommand, 0, 2, 0, false, {8}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR R F=0 NR=3"});
    EXPECT_EQ(Events(), (std::vector<std::string>{"data 0 2", "data 0 2"}));
    // A gap after the recovery is rejected again.
    Rx(IFrame(kPeerCommand, 0, 5, 0, true, {8}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"REJ R F=1 NR=3"});
    // Busy: frames are refused and a poll is answered with RNR.
    Do([&] { link->SetOwnReceiverBusy(); });
    // Drops the RNR that becoming busy sent by itself.
    Sent();
    // Frame 3 is the one expected, so only the busy state refuses it: N(R) stays 3 and layer 3
    // gets nothing.
    Rx(IFrame(kPeerCommand, 0, 3, 0, true, {8}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"RNR R F=1 NR=3"});
    EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(DataLinkTest, TheAcknowledgementRidesOnAnIFrameOnlyWhenOneGoesOut) {
    Make(false);  // k = 1
    Reach(7);
    // A queued frame waits for the window: the peer's frame is acknowledged
    // with its own RR.
    Send(2);
    EXPECT_EQ(Sent(), std::vector<std::string>{"I C P=0 NS=0 NR=0 [5]"});
    Rx(IFrame(kPeerCommand, 0, 0, 0, false, {1}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR R F=0 NR=1"});
    // The peer's frame acknowledges ours: the waiting frame goes and carries it.
    Rx(IFrame(kPeerCommand, 0, 1, 1, false, {2}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"I C P=0 NS=1 NR=2 [5]"});
    // Peer busy: nothing goes, so an RR acknowledges.
    Rx(SFrame(kPeerResponse, 0, kRNR, 2, false));
    Send(1);
    Sent();
    Rx(IFrame(kPeerCommand, 0, 2, 2, false, {3}));
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR R F=0 NR=3"});
}

TEST_F(DataLinkTest, ARejectTwoBehindResendsBothFramesWithTheirFirstNumbers) {
    Reach(7);
    Send(4);
    EXPECT_EQ(Sent().size(), 4u);
    // N(R)=2 acknowledges frames 0 and 1 and sets V(S) back to 2. Sending 2 and 3 again brings it
    // to 4, which leaves two outstanding.
    Rx(SFrame(kPeerResponse, 0, kREJ, 2, false));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"I C P=0 NS=2 NR=0 [5]", "I C P=0 NS=3 NR=0 [5]"}));
    Snapshot s = Now();
    EXPECT_EQ(s.state, 7);
    EXPECT_EQ(s.outstanding, 2);
    // A REJ command with P=1 is answered first.
    Rx(SFrame(kPeerCommand, 0, kREJ, 3, true));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"RR R F=1 NR=0", "I C P=0 NS=3 NR=0 [5]"}));
    // An N(R) beyond V(S) is an error: the link is set up again.
    Rx(SFrame(kPeerResponse, 0, kRR, 9, false));
    EXPECT_EQ(Sent(), std::vector<std::string>{"SABME C P=1"});
    EXPECT_EQ(Errors(), "J");
    EXPECT_EQ(Now().state, 5);
}

TEST_F(DataLinkTest, T200RecoversThroughTheEnquiryAndGivesUpAfterThreeRepetitions) {
    Reach(7);
    Send(1);
    Sent();
    // T200 runs for 2.5 s from the I frame.
    clock.Elapse(2499);
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    clock.Elapse(1);
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR C P=1 NR=0"});
    EXPECT_EQ(Now().state, 8);
    // The answer to the enquiry ends the recovery and the frame goes again.
    Rx(SFrame(kPeerResponse, 0, kRR, 0, true));
    EXPECT_EQ(Sent(), std::vector<std::string>{"I C P=0 NS=0 NR=0 [5]"});
    EXPECT_EQ(Now().state, 7);
    // Without answers: the first expiry enquires, then three more in state 8.
    clock.Elapse(2500);
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR C P=1 NR=0"});
    // These are the second and third enquiries; the link stays in recovery and raises no error
    // yet.
    for (int i = 0; i < 2; ++i) {
        clock.Elapse(2500);
        EXPECT_EQ(Sent(), std::vector<std::string>{"RR C P=1 NR=0"});
        EXPECT_EQ(Now().state, 8);
    }
    EXPECT_EQ(Errors(), "");
    clock.Elapse(2500);
    EXPECT_EQ(Sent(), std::vector<std::string>{"SABME C P=1"});
    EXPECT_EQ(Errors(), "I");
    EXPECT_EQ(Now().state, 5);
    // The link comes back: the frame sent under the old numbers is given up
    // and layer 3 is told the link was set up afresh.
    Rx(UFrame(kPeerResponse, 0, kUA, true));
    EXPECT_EQ(Events(), std::vector<std::string>{"connect 0"});
    Snapshot s = Now();
    EXPECT_EQ(s.state, 7);
    EXPECT_EQ(s.sent, 0u);
}

TEST_F(DataLinkTest, T203ExpiryOnAnIdleLinkEnquiresWithRRorRNR) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "not busy");
        Make(true);
        Reach(7);
        if (busy)
            Do([&] { link->SetOwnReceiverBusy(); });
        // Drops the RNR of the busy case, which would otherwise be taken for an early enquiry.
        Sent();
        // No time has passed since the link came up, so T203 must expire after 10000 ms in total.
        clock.Elapse(9999);
        EXPECT_EQ(Sent(), std::vector<std::string>{});
        clock.Elapse(1);
        EXPECT_EQ(Sent(), std::vector<std::string>{busy ? "RNR C P=1 NR=0" : "RR C P=1 NR=0"});
        EXPECT_EQ(Now().state, 8);
    }
}

TEST_F(DataLinkTest, ASABMEWithoutAnswerIsRepeatedThriceThenTheLinkIsReleased) {
    Reach(5);
    // Reach sent the first SABME and forgot it, so the loop sees the three repetitions. The fourth
    // expiry sends nothing, raises G and reports the disconnect.
    for (int i = 0; i < 3; ++i) {
        clock.Elapse(2500);
        EXPECT_EQ(Sent(), std::vector<std::string>{"SABME C P=1"});
    }
    clock.Elapse(2500);
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    EXPECT_EQ(Errors(), "G");
    EXPECT_EQ(Events(), std::vector<std::string>{"disconnect 5 0"});
    EXPECT_EQ(Now().state, 4);

    Make(true);
    // The release follows the same count with DISC, but its error letter is H.
    Reach(6);
    for (int i = 0; i < 3; ++i) {
        clock.Elapse(2500);
        EXPECT_EQ(Sent(), std::vector<std::string>{"DISC C P=1"});
    }
    clock.Elapse(2500);
    EXPECT_EQ(Errors(), "H");
    EXPECT_EQ(Events(), std::vector<std::string>{"disconnect 5 0"});
    EXPECT_EQ(Now().state, 4);
}

TEST_F(DataLinkTest, DataWaitsDuringAPeerInitiatedReEstablishmentButNotOneLayer3AskedFor) {
    Reach(5);  // asked for by layer 3
    // Layer 3 itself asked for this set-up, so data handed over before it completes is discarded
    // and not queued.
    Send(1);
    EXPECT_EQ(Now().queued, 0u);
    Make(true);
    Reach(7);
    Rx(UFrame(kPeerResponse, 0, kDM, false));  // the peer lost the link
    EXPECT_EQ(Now().state, 5);
    Sent();
    Send(2);
    EXPECT_EQ(Now().queued, 2u);
    Rx(UFrame(kPeerResponse, 0, kUA, true));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"I C P=0 NS=0 NR=0 [5]", "I C P=0 NS=1 NR=0 [5]"}));
    // Nothing was outstanding when the peer lost the link, so layer 3 sees neither a disconnect
    // nor a connect.
    EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(DataLinkTest, ASABMEInTheMultipleFrameStateRestartsTheNumbersBeforeQueuedFramesGo) {
    Reach(7);
    // Numbers move on: three frames each way.
    Send(3);
    // The peer's frame i carries N(R) = i + 1 and so acknowledges our frame i. After the loop
    // V(S), V(A) and V(R) are all 3.
    for (int i = 0; i < 3; ++i)
        Rx(IFrame(kPeerCommand, 0, i, i + 1, false, {1}));
    // The peer is busy, so the next two wait.
    Rx(SFrame(kPeerResponse, 0, kRNR, 3, false));
    Send(2);
    Forget();
    Rx(UFrame(kPeerCommand, 0, kSABME, true));
    // The UA comes first, and the waiting frames then start at 0. Sent under the old numbers they
    // would begin at 3, which the peer no longer expects after its SABME. The SABME also ends the
    // peer's busy state, or the two would go on waiting.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"UA R F=1", "I C P=0 NS=0 NR=0 [5]", "I C P=0 NS=1 NR=0 [5]"}));
    EXPECT_EQ(Errors(), "F");
    EXPECT_EQ(Events(), std::vector<std::string>{});

    // With frames outstanding they are given up and layer 3 is told.
    Rx(SFrame(kPeerResponse, 0, kRNR, 0, false));
    Send(1);
    Rx(UFrame(kPeerCommand, 0, kSABME, false));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"UA R F=0"}));
    EXPECT_EQ(Events(), std::vector<std::string>{"connect 0"});
    Snapshot s = Now();
    // With frames outstanding the queued one is given up too, unlike in the first half, where
    // nothing was outstanding and the queue survived.
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(s.queued, 0u);
}

TEST_F(DataLinkTest, TheFiftiethWaitingFrameIsQueuedAndTheFiftyFirstDiscarded) {
    Reach(7);
    // A busy peer stops sending, so each request stays in the queue and can be counted.
    Rx(SFrame(kPeerResponse, 0, kRNR, 0, false));
    Send(50);
    EXPECT_EQ(Now().queued, 50u);
    // Cleared so that the message found below can only come from the 51st frame.
    TestConsole().Clear();
    Send(1);
    EXPECT_EQ(Now().queued, 50u);
    EXPECT_TRUE(TestConsole().Contains("DataRequest - i_queue too big, discarding frame!"));
}

TEST_F(DataLinkTest, DeletingAnEstablishedLinkReportsItsRelease) {
    Reach(7);
    Send(2);
    // Uses owner.Run and not Do, because Do would read the link after it has been removed.
    owner.Run([&] {
        mux->RemoveDataLink(link);
        link = nullptr;
    });
    EXPECT_EQ(Events(), std::vector<std::string>{});
    // The release is not reported within the removal itself; it reaches layer 3 once the clock
    // moves.
    clock.Elapse(1);
    EXPECT_EQ(Events(), std::vector<std::string>{"disconnect 5 0"});
}

TEST_F(DataLinkTest, AFrameInLentMemoryGoesUpInACopyAndNothingInFrontOfItIsWritten) {
    Reach(7);
    // The driver's memory: a guard octet, then the frame.
    unsigned char memory[8] = {0xEE, 0x02, 0x01, kUI, 'a', 'b'};
    Do([&] {
        // An empty buffer pointed at memory it did not allocate: data starts after the guard octet
        // and covers address, control, 'a' and 'b', five octets.
        OSBuf* lent = OSBuf::Alloc(0);
        lent->data = memory + 1;
        lent->length = 5;
        link->Receive(lent);
    });
    EXPECT_EQ(memory[0], 0xEE);
    // Layer 3 gets {0, 'a', 'b'}. Built in place, the leading 0 would land on memory[3], the
    // control octet just before 'a', so its old value proves that a copy was made.
    EXPECT_EQ(memory[3], kUI);
    owner.Run([&] { EXPECT_EQ(l3->data.back(), (Bytes{0, 'a', 'b'})); });
}

TEST_F(DataLinkTest, FramesShorterThanTheirHeaderOrLongerThanN201AreDiscarded) {
    Reach(7);
    const Bytes cases[] = {
        {0x02, 0x01},                                  // no control octet
        {0x02, 0x01, 0x00},                            // I frame without its second control octet
        {0x02, 0x01, 0x01},                            // RR without N(R)
        IFrame(kPeerCommand, 0, 0, 0, true, Bytes(261, 0x55)),
        {0x02, 0x01, kUI},                             // an empty UI frame is fine, this one goes up
    };
    // Only the first four are bad; the last case is valid and is sent further down.
    for (size_t i = 0; i < 4; ++i)
        Rx(cases[i]);
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    EXPECT_EQ(Events(), std::vector<std::string>{});
    Snapshot s = Now();
    EXPECT_EQ(s.state, 7);
    // 260 octets is the longest field accepted. N(S)=0 still fits because the discarded frames did
    // not move V(R).
    Rx(IFrame(kPeerCommand, 0, 0, 0, false, Bytes(260, 0x55)));
    EXPECT_EQ(Events(), std::vector<std::string>{"data 0 261"});
    Rx(cases[4]);
    EXPECT_EQ(Events(), std::vector<std::string>{"unitdata 0 1"});
    // An information field the peer could not take is not sent.
    Send(1, 261);
    EXPECT_EQ(Sent(), std::vector<std::string>{"RR R F=0 NR=1"});
}

}  // namespace
