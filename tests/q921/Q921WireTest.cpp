// A user-side and a network-side Q.921 stack over a test D channel that
// delivers frames one event at a time: the link set up on TEI 0 and on an
// automatic TEI, 500 I frames each way in order and exactly once over a
// wire that loses 5 % of its frames, a terminal that stops answering (MDL
// error G and the identity check), a wire that duplicates and corrupts, and
// both stacks deleted while frames are under way.

#include "kernel/OSBuf.h"
#include "q921/Q921DataLink.h"
#include "q921/Q921Nt.h"
#include "q921/Q921Te.h"
#include "tests/q921/Q921Frames.h"
#include "tests/support/IsdnWire.h"
#include "tests/support/SeamClock.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace q921test;

namespace {

// A user stack and a network stack face each other over one simulated wire, each with its own
// recording layer 3. The event getters return the whole record since Make and do not empty it, so
// a test that wants a fresh start clears the vectors itself.
class WireTest : public testing::Test {
protected:
    void SetUp() override { Make(1, true, 0); }

    void TearDown() override {
        owner.Run([&] {
            user.reset();
            network.reset();
            wire.reset();
            userL3.reset();
            networkL3.reset();
        });
    }

    // Can be called again in the middle of a test. The old stacks are deleted first, because
    // replacing the wire or a layer 3 destroys objects they still point to. The seed is handed to
    // the wire, window to both stacks, and userTei is 0 for the fixed TEI or 127 for an automatic
    // one.
    void Make(uint32_t seed, bool window, unsigned char userTei) {
        owner.Run([&] {
            user.reset();
            network.reset();
            wire = std::make_unique<IsdnWire>(seed);
            userL3 = std::make_unique<Layer3>();
            networkL3 = std::make_unique<Layer3>();
            user = std::make_unique<Q921Te>("user", wire->UserEnd(), window);
            network = std::make_unique<Q921Nt>("network", wire->NetworkEnd(), window);
            user->Bind(userL3.get());
            network->Bind(networkL3.get());
            user->InitialTEI(userTei);
            wire->Connect();
        });
    }

    void EstablishUser() {
        owner.Run([&] {
            OSIOAddress address(nullptr);
            user->ConnectIndication(&address);
        });
        clock.Settle();
    }

    // Runs until the wire is quiet, moving the clock on by T200 while
    // something is still outstanding; false when it never settles.
    bool Drive(const std::function<bool()>& done, int rounds = 2000) {
        // The condition is called once per round on the owner thread, after the wire has settled,
        // so it may also feed in new data. Only an unfinished round moves the clock, which lets
        // T200 expire and lost frames be sent again.
        for (int i = 0; i < rounds; ++i) {
            clock.Settle();
            bool finished = false;
            owner.Run([&] { finished = done(); });
            if (finished)
                return true;
            clock.Elapse(Q921DataLink::kT200);
        }
        return false;
    }

    std::vector<std::string> UserEvents() {
        std::vector<std::string> out;
        owner.Run([&] { out = userL3->events; });
        return out;
    }

    std::vector<std::string> NetworkEvents() {
        std::vector<std::string> out;
        owner.Run([&] { out = networkL3->events; });
        return out;
    }

    int StateOf(Q921Multiplex* mux, unsigned char tei) {
        int state = 0;
        owner.Run([&] {
            // The qualified name selects the base class's lookup, whatever the side's own version
            // does. A missing link is reported as state 0.
            Q921DataLink* link = mux->Q921Multiplex::FindDataLink(tei);
            state = link != nullptr ? link->state : 0;
        });
        return state;
    }

    TriggerThread owner;
    SeamClock clock{owner};
    std::unique_ptr<IsdnWire> wire;
    std::unique_ptr<Layer3> userL3;
    std::unique_ptr<Layer3> networkL3;
    std::unique_ptr<Q921Te> user;
    std::unique_ptr<Q921Nt> network;
};

TEST_F(WireTest, TheLinkComesUpOnTheFixedTEIAndOnAnAutomaticOne) {
    EstablishUser();
    EXPECT_EQ(UserEvents(), std::vector<std::string>{"connect 0"});
    EXPECT_EQ(NetworkEvents(), std::vector<std::string>{"connect 0"});
    EXPECT_EQ(StateOf(user.get(), 0), Q921DataLink::MultipleFrameEstablished);
    EXPECT_EQ(StateOf(network.get(), 0), Q921DataLink::MultipleFrameEstablished);

    // Starts over with fresh stacks and empty records, so the four frames counted below belong to
    // the automatic TEI alone.
    Make(1, true, 127);
    EstablishUser();
    EXPECT_EQ(UserEvents(), std::vector<std::string>{"connect 64"});
    EXPECT_EQ(NetworkEvents(), std::vector<std::string>{"connect 64"});
    EXPECT_EQ(StateOf(network.get(), 64), Q921DataLink::MultipleFrameEstablished);
    std::vector<std::string> sent;
    owner.Run([&] {
        for (const auto& f : wire->Sent())
            sent.push_back(std::string(f.fromUser ? "user " : "network ") + Describe(f.bytes, f.fromUser ? 0 : 1));
    });
    ASSERT_EQ(sent.size(), 4u);
    // The reference after "ri=" is picked at run time, so only the text before it is compared. For
    // the answer the end is checked too: 81 is TEI 64.
    EXPECT_EQ(sent[0].rfind("user MGMT type=1 ri=", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1].rfind("network MGMT type=2 ri=", 0), 0u) << sent[1];
    EXPECT_EQ(sent[1].substr(sent[1].size() - 3), std::string("=81")) << sent[1];
    EXPECT_EQ(sent[2], "user SABME C P=1");
    EXPECT_EQ(sent[3], "network UA R F=1");
}

// Puts numbered frames into both links, at most 40 waiting at a time, and
// checks what each side's layer 3 got: every number once, in order.
class Transfer {
public:
    explicit Transfer(int total) : total_(total) {}

    // Sends the next numbers for one direction and advances the caller's counter. Without a link
    // it returns before touching the counter, so no number is skipped while the link is down.
    void TopUp(Q921Multiplex* mux, unsigned char tei, int& next, uint8_t side) {
        Q921DataLink* link = mux->Q921Multiplex::FindDataLink(tei);
        if (link == nullptr)
            return;
        // Counts both frames not yet sent and those sent but not acknowledged, so the backlog
        // stays bounded while acknowledgements are slow.
        while (next < total_ && link->QueuedCount() + link->SentCount() < 40) {
            // The number is split over two octets, high one first: 300 becomes 1 and 44, and
            // Received puts it together as 1 * 256 + 44. The side letter shows which end sent it.
            mux->DataIndication(ToBuf({tei, side, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)}));
            ++next;
        }
    }

    // The numbers in the order they arrived, all from the given side.
    static std::vector<int> Received(const Layer3& l3, uint8_t side) {
        std::vector<int> numbers;
        for (const Bytes& b : l3.data) {
            if (b.size() == 4 && b[1] == side)
                numbers.push_back(b[2] << 8 | b[3]);
            else
                numbers.push_back(-1);
        }
        return numbers;
    }

    int total_;
    int fromUser = 0;
    int fromNetwork = 0;
};

TEST_F(WireTest, FiveHundredFramesEachWayArriveInOrderAndOnceDespiteLoss) {
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "k=7" : "k=1");
        // Each window size gets new stacks and the same seed.
        Make(7, window, 0);
        EstablishUser();
        owner.Run([&] {
            // Loss starts only after the link is up. The connect events are then cleared, so the
            // 500 events counted at the end can be nothing but data; a release on the way would
            // add to them.
            wire->SetLoss(5);
            userL3->events.clear();
            networkL3->events.clear();
        });
        Transfer transfer(500);
        std::vector<int> expected;
        for (int i = 0; i < 500; ++i)
            expected.push_back(i);
        bool done = Drive(
            [&] {
                transfer.TopUp(user.get(), 0, transfer.fromUser, 'u');
                transfer.TopUp(network.get(), 0, transfer.fromNetwork, 'n');
                // At least 500 is enough to stop, so a duplicate does not keep the loop running;
                // it shows up in the exact comparison afterwards.
                return networkL3->data.size() >= 500 && userL3->data.size() >= 500;
            },
            5000);
        EXPECT_TRUE(done);
        owner.Run([&] {
            EXPECT_EQ(Transfer::Received(*networkL3, 'u'), expected);
            EXPECT_EQ(Transfer::Received(*userL3, 'n'), expected);
            // The link never went down on the way.
            EXPECT_EQ(userL3->events.size(), 500u);
            EXPECT_EQ(networkL3->events.size(), 500u);
            // Frames put on the wire less those that arrived. Without this check a run that lost
            // nothing would pass and prove nothing about recovery.
            int lost = static_cast<int>(wire->Sent().size()) - wire->Delivered();
            EXPECT_GT(lost, 0);
        });
    }
}

TEST_F(WireTest, ATerminalThatStopsAnsweringIsCheckedAndItsTEIRemovedWhenNothingAnswers) {
    Make(1, true, 127);
    EstablishUser();
    // The terminal hears only TEI management from now on.
    owner.Run([&] {
        // True lets a frame through. The terminal's frames all pass, but of the network's only
        // SAPI 63 does, so checks reach the terminal while enquiries and SABMEs do not.
        wire->SetFilter([](bool fromUser, Bytes& f) { return fromUser || (f.size() >= 1 && f[0] >> 2 == 63); });
        // Leaves out the frames of the setup, so the responses counted later belong to the checks
        // alone.
        wire->ClearSent();
        network->DataIndication(ToBuf({64, 0x08, 0x01, 0x01, 0x05}));
    });
    // Four enquiries, then four SABMEs and MDL error G: an identity check
    // that the terminal answers, twice.
    ASSERT_TRUE(Drive([&] { return network->checkOutstanding != 0 && network->checksSent == 2; }, 40));
    // The second check stays outstanding until its timer ends, so the clock has to go on before
    // the link's fate is known.
    EXPECT_TRUE(Drive([&] { return network->checkOutstanding == 0; }, 10));
    EXPECT_NE(StateOf(network.get(), 64), 0) << "one terminal answers: the TEI stays";
    int responses = 0;
    owner.Run([&] {
        for (const auto& f : wire->Sent())
            responses += f.fromUser && f.bytes.size() >= 8 && f.bytes[6] == Q921Multiplex::IdentityCheckResponse;
    });
    EXPECT_EQ(responses, 2);

    // Deaf to everything: nobody answers the checks and the link goes.
    owner.Run([&] { wire->SetFilter([](bool fromUser, Bytes&) { return fromUser; }); });
    // The filter now also stops the checks on their way to the terminal, so unlike before no
    // response can come back.
    owner.Run([&] { network->DataIndication(ToBuf({64, 0x08, 0x01, 0x01, 0x05})); });
    EXPECT_TRUE(Drive([&] { return network->Q921Multiplex::FindDataLink(64) == nullptr; }, 60));
}

TEST_F(WireTest, ADuplicatingAndCorruptingWireLeavesBothSidesSoundAndTheyRecoverAfterIt) {
    EstablishUser();
    owner.Run([&] {
        wire->SetDuplication(10);
        wire->SetCorruption(10);
        wire->SetLoss(5);
    });
    Transfer transfer(200);
    // Data may be lost with a link in this phase, so the rounds do not compare what arrives; they
    // check only that the send counters stay consistent.
    for (int i = 0; i < 200; ++i) {
        owner.Run([&] {
            transfer.TopUp(user.get(), 0, transfer.fromUser, 'u');
            transfer.TopUp(network.get(), 0, transfer.fromNetwork, 'n');
            // A link the impairments took down is asked for again.
            if (user->FirstDataLink() == nullptr || user->FirstDataLink()->state < Q921DataLink::AwaitingEstablishment) {
                // Reached when the user has no link or one below AwaitingEstablishment, that is,
                // neither up nor being set up. A link already on its way is left alone.
                OSIOAddress address(nullptr);
                user->ConnectIndication(&address);
            }
            for (Q921Multiplex* mux : {static_cast<Q921Multiplex*>(user.get()), static_cast<Q921Multiplex*>(network.get())}) {
                OSListIterator it(&mux->datalinks);
                for (OSListObj* o; (o = it.Next()) != nullptr;) {
                    auto* link = static_cast<Q921DataLink*>(o);
                    // Every sent frame kept for repetition lies between V(A) and V(S), which count
                    // modulo 128. With vs 2 and va 126 the difference is -124, and & 0x7F makes it
                    // 4.
                    EXPECT_EQ(link->SentCount(), static_cast<unsigned>((link->vs - link->va) & 0x7F));
                }
            }
        });
        clock.Elapse(500);
    }
    owner.Run([&] {
        wire->SetDuplication(0);
        wire->SetCorruption(0);
        wire->SetLoss(0);
        // Empties the records so that only the message sent after recovery counts towards the
        // final size of 1.
        userL3->data.clear();
        networkL3->data.clear();
        OSIOAddress address(nullptr);
        user->ConnectIndication(&address);
    });
    ASSERT_TRUE(Drive([&] {
        // Both ends are looked at, because one can already be established while the other is not.
        return user->FirstDataLink() != nullptr &&
               user->FirstDataLink()->state == Q921DataLink::MultipleFrameEstablished &&
               network->Q921Multiplex::FindDataLink(0) != nullptr &&
               network->Q921Multiplex::FindDataLink(0)->state == Q921DataLink::MultipleFrameEstablished;
    }, 20));
    owner.Run([&] { user->DataIndication(ToBuf({0, 'u', 0, 1})); });
    EXPECT_TRUE(Drive([&] { return networkL3->data.size() == 1; }, 10));
}

TEST_F(WireTest, BothStacksDeletedWithFramesUnderWay) {
    EstablishUser();
    // All of this happens in one Run, so the wire delivers nothing in between and the stacks are
    // deleted with frames still queued or on their way.
    owner.Run([&] {
        for (int i = 0; i < 10; ++i) {
            user->DataIndication(ToBuf({0, 'u', 0, static_cast<uint8_t>(i)}));
            network->DataIndication(ToBuf({0, 'n', 0, static_cast<uint8_t>(i)}));
        }
        // The user's link is now waiting for its delete trigger while the network's is still in
        // use; deleting the stacks must report a release for both.
        user->RemoveDataLink(user->FirstDataLink());
        user.reset();
        network.reset();
        EXPECT_EQ(userL3->events.back(), "disconnect 5 0");
        EXPECT_EQ(networkL3->events.back(), "disconnect 5 0");
    });
    // Moves time past T200 with the stacks gone, so a timer or wire delivery still aimed at them
    // would show up here.
    clock.Elapse(Q921DataLink::kT200);
}

}  // namespace
