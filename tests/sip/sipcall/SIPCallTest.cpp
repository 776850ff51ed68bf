// The SIP call object: its identities, the texts it takes within their
// size, its answers from the far end's capability set, and what its
// deletion tells the bound record.

#include "sip/sipcall/SIPCall.h"

#include "h323/APDU.h"
#include "h323/CallReroutingArg.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/tables/H4503_module.h"
#include "kernel/OSBuf.h"
#include "sip/sipdata/SIPStackServices.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "tests/sip/sipcall/SIPCallRecorder.h"
#include "tests/sip/siptransaction/SIPAgentFixture.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

TEST(SIPCallTest, EveryStateHasAText) {
    // The call records print it: never null.
    SIPCall call;
    for (int state : {-1, 0, 1, 10, 25, 99})
        EXPECT_STREQ(call.GetStateStr(state), "<unknown>") << state;
}

TEST(SIPDateTest, ThreadsThatDateAtOnceEachKeepAWholeDateOfTheirOwn) {
    // Transactions, dialogs and messages are made on several threads at once.
    constexpr int kThreads = 4;
    std::vector<std::string> texts(kThreads);
    std::vector<const char*> where(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                where[t] = SIPStackServices::DateString();
                texts[t] = where[t];
                if (texts[t].rfind("Date: ", 0) != 0 || texts[t].size() < 30 ||
                    texts[t].compare(texts[t].size() - 4, 4, " GMT") != 0)
                    return;
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(texts[t].rfind("Date: ", 0), 0u) << texts[t];
        EXPECT_EQ(texts[t].substr(texts[t].size() - 4), " GMT") << texts[t];
        for (int u = 0; u < t; ++u)
            EXPECT_NE(where[t], where[u]) << "threads " << u << " and " << t << " share one text";
    }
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

namespace {

// A trunk identity ending in a zero byte, and one with a zero byte inside.
const unsigned char kTrunk[16] = {0x10, 0x20, 'd', 'e', 's', 'k', 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};
const unsigned char kZeroInside[16] = {0x10, 0x20, 'd', 'e', 's', 'k', 0, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void AddTrunk(const unsigned char* guid) {
    const char* texts[7] = {"", "", "", "", "", "", ""};
    SIP::AddTrunk(guid, "trunk1", "t-user", "10.9.0.1/16", "", "t-auth", "pw", 0, 0, false, false, false, true, "", 0,
                  0, texts, false, 4);
}

void AddPhone(const char* name) {
    SIP::AddPhone(UString(name), name, "alice", "127.0.0.1", "", "alice", "pw", 5060, 0, false, false, false, false,
                  "", 0, 0, nullptr);
}

}  // namespace

class SIPCallRegistrationTest : public AgentFixture {};

TEST_F(SIPCallRegistrationTest, MasterSlaveCountsAsDoneOnlyBehindAPhoneRegistrationListedFirst) {
    owner.Run([&] {
        EXPECT_FALSE(SIPCall().msdDone);  // no registration
        AddTrunk(kTrunk);
        AddPhone("desk1");
        EXPECT_FALSE(SIPCall().msdDone);  // a trunk first
    });
    TearDown();
    SetUp();
    owner.Run([&] {
        AddPhone("desk1");
        AddTrunk(kTrunk);
        EXPECT_TRUE(SIPCall().msdDone);
    });
}

TEST_F(SIPCallRegistrationTest, ATrunkIsNamedByAllSixteenBytesAndAnythingElseNamesThePhone) {
    owner.Run([&] {
        AddTrunk(kZeroInside);
        AddTrunk(kTrunk);
        AddPhone("desk1");

        // Its last byte is zero: fifteen bytes and a terminator are all
        // sixteen.
        SIPCall trunkCall;
        unsigned char id[16];
        std::memcpy(id, kTrunk, sizeof id);
        trunkCall.SetTrunkGUID(id);
        EXPECT_TRUE(trunkCall.trunkSet);
        EXPECT_FALSE(trunkCall.phoneSet);
        EXPECT_EQ(std::memcmp(trunkCall.trunkGuid, kTrunk, 16), 0);

        // Names that agree with a trunk's identity up to their end are read
        // no further than their terminator (heap buffers of exactly the
        // text's size, so a read past them is caught): a text ends at its
        // zero byte, so the identity with a zero byte inside is never
        // matched through this operation.
        for (const char* text : {"desk1", "\x10\x20" "desk", ""}) {
            SCOPED_TRACE(text);
            size_t size = std::strlen(text) + 1;
            std::unique_ptr<unsigned char[]> name(new unsigned char[size]);
            std::memcpy(name.get(), text, size);
            SIPCall call;
            call.SetTrunkGUID(name.get());
            EXPECT_TRUE(call.phoneSet);
            EXPECT_FALSE(call.trunkSet);
            EXPECT_STREQ(static_cast<char*>(call.phoneName), text);
        }

        // One byte off is another identity: taken as a name.
        id[15] = 1;
        unsigned char other[17] = {};
        std::memcpy(other, id, 16);
        SIPCall call;
        call.SetTrunkGUID(other);
        EXPECT_FALSE(call.trunkSet);
        EXPECT_TRUE(call.phoneSet);
        call.SetTrunkGUID(nullptr);
    });
}

TEST_F(SIPCallRegistrationTest, ADeletedCallLeavesTheRegistrationsCallLists) {
    owner.Run([&] {
        AddPhone("desk1");
        SIPRemoteRegistration* phone = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1"));
        ASSERT_NE(phone, nullptr);
        auto* call = new SIPCall();
        auto* kept = new SIPCall();
        phone->inCalls = {call, kept};
        phone->outCalls = {call};
        delete call;
        EXPECT_EQ(phone->inCalls, std::vector<SIPCallServices*>{kept});
        EXPECT_TRUE(phone->outCalls.empty());
        delete kept;
        EXPECT_TRUE(phone->inCalls.empty());
    });
}

TEST(SIPCallTest, AHeldReferGoesWithItsDialogAndTakesOnlyTheCallMadeForIt) {
    struct Row {
        const char* name;
        bool referKept, aEndNotOwned, transferCallDeleted;
    };
    const Row rows[] = {
        {"a call made for the REFER", true, false, true},
        {"a call of the dialog's own", false, false, false},
        {"a call of another dialog (attended transfer)", true, true, false},
    };
    TriggerThread owner;
    owner.Run([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const int messagesBefore = SIPMessage::Registry().Size();
            ReleaseRecorder own;
            ReleaseRecorder transfer;
            auto* dialog = new SIPDialog();
            auto* call = new SIPCall(dialog);
            own.Bind(call);
            dialog->SetAEnd(call);
            auto* transferCall = new SIPCall();
            transferCall->referKept = row.referKept;
            transfer.Bind(transferCall);
            dialog->interimRequest = std::make_unique<SIPInterimReqMsg>(dialog);
            dialog->interimRequest->request.reset(SIPMessage::Parse(
                SIPData("REFER sip:200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-r1\r\n"
                        "From: <sip:far@127.0.0.1>;tag=f\r\nTo: <sip:200@127.0.0.1>;tag=t\r\nCall-ID: r1\r\n"
                        "CSeq: 2 REFER\r\nRefer-To: <sip:300@127.0.0.1>\r\nContent-Length: 0\r\n\r\n"),
                SIPData("127.0.0.1"), SIPData("5070"), SIP_UDP));
            ASSERT_NE(dialog->interimRequest->request, nullptr);
            dialog->interimRequest->aEndNotOwned = row.aEndNotOwned;
            dialog->interimRequest->SetAEnd(transferCall);

            delete dialog;
            EXPECT_EQ(own.events, std::vector<std::string>{"Deleted"});
            EXPECT_EQ(SIPMessage::Registry().Size(), messagesBefore);  // the REFER went too
            EXPECT_EQ(transfer.events.size(), row.transferCallDeleted ? 1u : 0u);
            if (!row.transferCallDeleted)
                delete transferCall;
        }
    });
}

// The call as the far end of the record's master/slave determination:
// terminal type 50 against the record's, the 24-bit numbers when the types
// are equal, and an indeterminate result drawing a new number.
TEST(SIPCallEmulationTest, TheMasterSlaveDecisionOfTheEmulatedFarEnd) {
    const struct {
        const char* name;
        unsigned type;
        uint32_t offset;  // the record's number minus ours
        const char* heard;
        uint32_t state;
    } cases[] = {
        {"lower type", 40, 0, "MSDAck 1", 2},
        {"higher type", 60, 0, "MSDAck 0", 2},
        {"equal numbers", 50, 0, "MSDAck 1", 2},
        {"number above", 50, 0x900000, "MSDAck 0", 2},
        {"indeterminate", 50, 0x800000, "MSD", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TriggerThread owner;
        SIPCallRecorder client;
        SIPCall call;
        uint32_t state = 0;
        owner.Run([&] {
            client.Bind(&call);
            call.SendMSD(c.type, (call.msdNumber + c.offset) & 0xFFFFFF);
            state = call.msdState;
        });
        EXPECT_TRUE(client.WaitFor(c.heard));
        EXPECT_EQ(state, c.state);
        owner.Run([&] { client.Unbind(); });
    }
}

// The record's capability set becomes the offer list: A-law, µ-law, G.722
// and G.729 Annex A in its order, with the packet time of the list's former
// first entry when it had one.
TEST(SIPCallEmulationTest, TheRecordsCapabilitiesBecomeTheOffer) {
    for (int former : {0, 30}) {
        SCOPED_TRACE(former);
        SIPCall call;
        call.localCaps.Append(new SIPCap(8, MSCap::kG711Alaw64k, former));
        MSCaps caps;
        MSCapsGroup* group = caps.AddGroup();
        caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG729AnnexA, 2), group);
        caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20), group);
        call.SetCaps(&caps);
        ASSERT_EQ(call.localCaps.count, 2u);
        auto* first = static_cast<SIPCap*>(call.localCaps.FirstObject());
        EXPECT_EQ(first->payloadType, 18);
        EXPECT_EQ(first->ptime, former != 0 ? former : 20);
        auto* second = static_cast<SIPCap*>(call.localCaps.LastObject());
        EXPECT_EQ(second->payloadType, 0);
        // A set without capabilities changes nothing.
        MSCaps empty;
        call.SetCaps(&empty);
        EXPECT_EQ(call.localCaps.count, 2u);
    }
}

// The end of a pause: the record's capabilities become the offer and the
// emulated far end starts a determination instead of a re-INVITE; its
// acknowledgement reports the resume, starts the channels and opens the
// emulated incoming channel.
TEST(SIPCallEmulationTest, ResumeRestartsTheDeterminationAndOpensTheChannel) {
    TriggerThread owner;
    SIPCallRecorder client;
    client.recordChannels = true;
    SIPCall call;
    SIPDialog dialog;  // of no user agent: nothing is sent
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 2), caps.AddGroup());
    owner.Run([&] {
        client.Bind(&call);
        // Without a dialog nothing happens.
        call.Resume(&caps);
        call.dialog = &dialog;
        call.Resume(&caps);
    });
    ASSERT_TRUE(client.WaitFor("MSD"));
    owner.Run([&] {
        EXPECT_TRUE(call.capsReported);
        EXPECT_EQ(call.msdState, 1u);
        ASSERT_EQ(call.localCaps.count, 1u);
        EXPECT_EQ(static_cast<SIPCap*>(call.localCaps.FirstObject())->payloadType, 9);
        call.SendMSDAck(0);
    });
    ASSERT_TRUE(client.WaitFor("OLC"));
    owner.Run([&] {
        call.dialog = nullptr;
        client.Unbind();
    });
    EXPECT_EQ(client.Events(), (std::vector<std::string>{"MSD", "MSDAck 1", "ResumeDone", "StartChannels", "OLC"}));
}

// The diversion the record tells of becomes the call's Diversion fields:
// the reason's text, the original called number (an E.164 number of
// international type with a leading "+") and name; an argument that does
// not decode is rejected and changes nothing.
TEST(SIPCallServicesTest, DivertingLegInformationBecomesTheDiversion) {
    const struct {
        const char* name;
        int reason;
        bool e164;
        const char* digits;
        const char* text;
        const char* number;
    } cases[] = {
        {"busy, international", 2, true, "4930123", "user-busy", "+4930123"},
        {"unconditional, digits", 1, false, "2001", "unconditional", "2001"},
        {"no answer", 3, false, "2002", "no-answer", "2002"},
        {"other reason", 7, false, "2003", "unknown", "2003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SIPCall call;
        DivertingLegInformation2Arg arg(1, c.reason, c.e164 ? nullptr : c.digits, L"Bob");
        if (c.e164) {
            Asn& list = arg.Get(H4503::DivertingLegInformation2Arg::originalCalledNr)
                            .Get(H4503::EndpointAddress::destinationAddress);
            Asn& e164 = list.Append().Add(H4503::AliasAddress::partyNumber).Add(H4503::PartyNumber::e164Number);
            e164.Add(H4503::PublicPartyNumber::publicTypeOfNumber).Add(H4503::PublicTypeOfNumber::internationalNumber);
            e164.Add(H4503::PublicPartyNumber::publicNumberDigits, c.digits);
        }
        H450Service* pdu = H450Service::Alloc(H450Service::InterpretationApdu(0));
        pdu->Add(APDU::Invoke(1, APDU::DivertingLegInformation2, arg));
        call.SendService(*pdu, false);
        EXPECT_EQ(call.diversionReason, c.reason);
        EXPECT_STREQ(static_cast<char*>(call.diversionReasonText), c.text);
        EXPECT_STREQ(static_cast<char*>(call.divertingNumber), c.number);
        EXPECT_STREQ(static_cast<char*>(call.divertingName), "Bob");
    }
    SIPCall call;
    const unsigned char garbage[] = {0xFF};
    H450Service* pdu = H450Service::Alloc(H450Service::InterpretationApdu(0));
    pdu->Add(APDU::Invoke(1, APDU::DivertingLegInformation2, OSBuf::Alloc(garbage, sizeof garbage)));
    call.SendService(*pdu, false);
    EXPECT_EQ(call.diversionReason, -1);
}

// Further digits dial only on our own call before its answer, once its
// set-up has made the dialog: an incoming call, one whose media started,
// or one not yet set up keeps its number and its offer.
TEST(SIPCallEmulationTest, DigitsAfterTheAnswerOnAnIncomingCallOrBeforeADialogDialNothing) {
    struct Case {
        const char* what;
        bool outgoing, answered, withDialog;
    };
    for (const Case& c : {Case{"incoming", false, false, true}, Case{"answered", true, true, true},
                          Case{"no dialog yet", true, false, false}}) {
        SCOPED_TRACE(c.what);
        SIPCall call;
        SIPDialog dialog;
        call.dialog = c.withDialog ? &dialog : nullptr;
        call.outgoing = c.outgoing;
        call.mediaStarted = c.answered;
        call.destUser = SIPData("12");
        call.localCaps.Append(new SIPCap(0, MSCap::kG711Ulaw64k, 20));
        call.Signal("4", 0);
        EXPECT_EQ(std::string(call.destUser.c_str()), "12");
        EXPECT_EQ(dialog.initialRequest, nullptr);
        ASSERT_EQ(call.localCaps.count, 1u);
        EXPECT_EQ(static_cast<SIPCap*>(call.localCaps.FirstObject())->payloadType, 0) << "the offer is not A-law only";
        call.dialog = nullptr;
    }
}
