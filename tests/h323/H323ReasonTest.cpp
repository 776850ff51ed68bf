// Release reasons: the table of H.225.0 release-complete reasons with the
// Q.931 cause and location each stands for, as we map them and as a
// Release Complete carries them to tshark and back to our own decoder.

#include "h323/H323Message.h"
#include "h323/H323Reason.h"
#include "h323/MakerIdentity.h"
#include "h323/tables/H225_module.h"
#include "kernel/OSBuf.h"
#include "tests/h323/Q931Bytes.h"
#include "tests/h323/TsharkDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ReasonCase {
    int reason;
    const char* text;  // the ReleaseCompleteReason alternative
    int cause;
};

// The reasons run from 1000 to 1024 without a gap, in the order of the schema's alternatives, so a
// reason less 1000 is its choice tag: 1017 gives 17, nonStandardReason. The tests below count on
// this, and on a row's index being the index of its frame.
const ReasonCase kReasons[] = {
    {1000, "noBandwidth", 34},
    {1001, "gatekeeperResources", 47},
    {1002, "unreachableDestination", 3},
    {1003, "destinationRejection", 16},
    {1004, "invalidRevision", 88},
    {1005, "noPermission", 127},
    {1006, "unreachableGatekeeper", 38},
    {1007, "gatewayResources", 42},
    {1008, "badFormatAddress", 28},
    {1009, "adaptiveBusy", 41},
    {1010, "inConf", 17},
    {1011, "undefinedReason", 31},
    {1012, "facilityCallDeflection", 16},
    {1013, "securityDenied", 31},
    {1014, "calledPartyNotRegistered", 20},
    {1015, "callerNotRegistered", 31},
    {1016, "newConnectionNeeded", 47},
    {1017, "nonStandardReason", 127},
    {1018, "replaceWithConferenceInvite", 31},
    {1019, "genericDataReason", 31},
    {1020, "neededFeatureNotSupported", 31},
    {1021, "tunnelledSignallingRejected", 127},
    {1022, "invalidCID", 3},
    {1023, "securityError", 127},
    {1024, "hopCountExceeded", 3},
};

// These carry a value of their own that a reason does not hold: they go
// out as their Cause alone.
bool CauseOnly(int reason) {
    // For these two the tests expect no reason field in tshark, and the cause itself as the reason
    // after decoding.
    return reason == H323Reason::replaceWithConferenceInvite || reason == H323Reason::securityError;
}

const char* AlternativeName(int tag) {
    // The names come from the schema table itself, so the test compares the tag arithmetic with
    // the module and not with a second hand-written list. Root alternatives come first and
    // extensions follow them, in one run of fields that starts at firstField.
    const AsnRef* type = H225_module.Type(H225_ReleaseCompleteReason);
    // GetTag gives -1 for a plain Q.931 cause; without the lower bound that would index the field
    // before this type's first one.
    if (tag < 0 || tag >= type->rootCount + type->extensionCount)
        return "";
    return H225_module.Field(type->firstField + tag)->name;
}

TEST(H323ReasonTest, EveryReleaseCompleteReasonHasItsCauseAndReportsLocationOne) {
    // One row for each tag from 0 to 24; a row added or lost must be matched here.
    ASSERT_EQ(sizeof kReasons / sizeof kReasons[0], 25u);
    for (const ReasonCase& c : kReasons) {
        SCOPED_TRACE(c.text);
        H323Reason reason(c.reason);
        EXPECT_EQ(reason.GetReason(), c.reason);
        EXPECT_EQ(reason.GetTag(), c.reason - 1000);
        EXPECT_STREQ(AlternativeName(reason.GetTag()), c.text);
        EXPECT_EQ(reason.GetCause(), c.cause);
        // The two locations differ for an H.225.0 reason: GetLocation answers PrivateLocal, while
        // the Q931Cause taken from the same object still holds User.
        EXPECT_EQ(reason.GetLocation(), Q931Cause::PrivateLocal);
        // What a Cause element carries keeps the stored location.
        Q931Cause carried = reason.GetQ931Cause();
        EXPECT_EQ(carried.GetCause(), c.cause);
        EXPECT_EQ(carried.GetLocation(), Q931Cause::User);
    }
}

TEST(H323ReasonTest, Q931CausesStandForThemselvesAndUnknownReasonsForInterworking) {
    H323Reason busy(Q931Cause(Q931Cause::UserBusy, Q931Cause::PublicRemote));
    EXPECT_EQ(busy.GetCause(), 17);
    EXPECT_EQ(busy.GetLocation(), Q931Cause::PublicRemote);
    // A reason made from a Q.931 cause has no ReleaseCompleteReason alternative, and its location
    // is handed on as it was given.
    EXPECT_EQ(busy.GetTag(), -1);
    EXPECT_EQ(busy.GetQ931Cause().GetLocation(), Q931Cause::PublicRemote);

    // 1025 is the first number after the table's last row, 1024, and falls back to cause 127.
    H323Reason unknown(1025);
    EXPECT_EQ(unknown.GetCause(), 127);
    EXPECT_EQ(unknown.GetLocation(), Q931Cause::PrivateLocal);

    H323Reason none;
    EXPECT_EQ(none.GetReason(), 0);
    // SetReason on an empty reason must also bring the cause into line: inConf gives 17, as in its
    // table row.
    none.SetReason(H323Reason::inConf);
    EXPECT_EQ(none.GetCause(), 17);
}

TEST(H323ReasonTest, AReleaseCompleteCarriesEachReasonToTsharkAndBack) {
    const unsigned char callId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char data[] = {0xDE, 0xAD};
    std::vector<std::vector<uint8_t>> frames;
    for (const ReasonCase& c : kReasons) {
        H323Message message(Q931Message::NoType);
        message.BuildReleaseComp(true, 9, callId);
        // Only nonStandardReason has data to carry; these two bytes are what the length of 2 below
        // refers to.
        OSBuf* extra = c.reason == H323Reason::nonStandardReason ? OSBuf::Alloc(data, sizeof data) : nullptr;
        message.AddReason(H323Reason(c.reason), extra);
        frames.push_back(EncodeQ931(message));
    }
    std::vector<TsharkPacket> decoded = TsharkDecodeTpkt(frames);
    // decoded, frames and kReasons are read with one index, so a missing packet has to stop the
    // test here.
    ASSERT_EQ(decoded.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ReasonCase& c = kReasons[i];
        SCOPED_TRACE(c.text);
        // Location 0 is the stored User location, not the PrivateLocal that GetLocation reports.
        TsharkFields expected = {{"q931.cause_value", std::to_string(c.cause)}, {"q931.cause_location", "0"}};
        if (c.reason == H323Reason::nonStandardReason) {
            expected.push_back({"h225.reason", "17"});
            expected.push_back({"h225.t35CountryCode", "180"});
            expected.push_back({"h225.manufacturerCode", std::to_string(MakerIdentity::ManufacturerCode())});
            expected.push_back({"h225.data", "2"});  // its length
        } else if (!CauseOnly(c.reason)) {
            // For inConf this is 1010 - 1000 = 10, along with the element h225.inConf_element.
            expected.push_back({"h225.reason", std::to_string(c.reason - 1000)});
            expected.push_back({std::string("h225.") + c.text + "_element", ""});
        }
        ExpectTsharkFields(decoded[i], expected);
        if (CauseOnly(c.reason)) {
            EXPECT_FALSE(decoded[i].Has("h225.reason"));
        }

        H323Message back(Q931Message::NoType);
        ASSERT_EQ(DecodeQ931(back, frames[i]), 0);
        H323Reason reason = back.GetReason();
        // With nothing but the Cause element to read, the decoder can give back only the cause:
        // 1018 returns as 31 and 1023 as 127. The other reasons return unchanged.
        EXPECT_EQ(reason.GetReason(), CauseOnly(c.reason) ? c.cause : c.reason);
        EXPECT_EQ(reason.GetCause(), c.cause);
    }
}

}  // namespace
