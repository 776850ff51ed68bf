// The SIP call object: its identities, the texts it takes within their
// size, its answers from the far end's capability set, and what its
// deletion tells the bound record.

#include "sip/SIPCall.h"

#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "tests/sip/SIPAgentFixture.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

TEST(SIPCallTest, ANewCallHasTwoIdentitiesAndTakesAConferenceTextWithinItsSize) {
    SIPCall a;
    SIPCall b;
    EXPECT_STREQ(a.Type(), "SIP");
    EXPECT_EQ(std::strlen(a.GetCallId()), 36u);
    EXPECT_EQ(std::strlen(a.GetConferenceId()), 36u);
    EXPECT_STRNE(a.GetCallId(), a.GetConferenceId());
    EXPECT_STRNE(a.GetCallId(), b.GetCallId());
    EXPECT_LT(a.cseq, 1u << 24);
    EXPECT_LT(a.msdNumber, 1u << 24);
    EXPECT_FALSE(a.outgoing);
    EXPECT_TRUE(std::unique_ptr<SIPCall>(SIPCall::Alloc())->outgoing);
    EXPECT_EQ(a.releaseReason.GetReason(), static_cast<int>(H323Reason::undefinedReason));

    char text[] = "0123abcd-0000-1111-2222-0123456789ab";
    a.SetConferenceId(text);
    EXPECT_STREQ(a.GetConferenceId(), text);
    EXPECT_EQ(a.conferenceGuid[0], 0x01);
    EXPECT_EQ(a.conferenceGuid[15], 0xab);
    // A text longer than the field is cut to it, never written past it.
    std::string longer(200, 'f');
    a.SetConferenceId(longer.data());
    EXPECT_EQ(std::string(a.GetConferenceId()), std::string(SIPCall::kIdTextSize - 1, 'f'));
    a.SetConferenceId(nullptr);
    EXPECT_EQ(std::strlen(a.GetConferenceId()), static_cast<size_t>(SIPCall::kIdTextSize - 1));
}

TEST(SIPCallTest, TheMediaAddressesComeFromGroupOneOfTheFarEndsSet) {
    SIPCall call;
    EXPECT_EQ(call.GetCaps(), nullptr);
    EXPECT_EQ(call.GetForwardMsa(), nullptr);
    EXPECT_EQ(call.GetReverseMsa(), nullptr);
    call.remoteCapsSet = std::make_unique<MSCaps>();
    EXPECT_EQ(call.GetForwardMsa(), nullptr);  // no group yet
    MSCapsGroup* group = call.remoteCapsSet->AddGroup();
    EXPECT_EQ(call.GetForwardMsa(), nullptr);  // a group without addresses
    group->forward = new MSA();
    EXPECT_EQ(call.GetCaps(), call.remoteCapsSet.get());
    EXPECT_EQ(call.GetForwardMsa(), group->forward);
    EXPECT_EQ(call.GetReverseMsa(), nullptr);
}

TEST(SIPCallTest, TheRecordHearsOfTheDeletionAfterTheCapabilitySetHasGone) {
    TriggerThread owner;
    owner.Run([] {
        ReleaseRecorder client;
        auto* call = new SIPCall();
        call->remoteCapsSet = std::make_unique<MSCaps>();
        client.Bind(call);
        call->OnBye(H323Reason(H323Reason::undefinedReason));
        delete call;
        EXPECT_EQ(client.events, (std::vector<std::string>{"Release 1011", "Deleted"}));
        EXPECT_FALSE(client.capsAtDeletion);
        EXPECT_EQ(client.call, nullptr);
    });
}
