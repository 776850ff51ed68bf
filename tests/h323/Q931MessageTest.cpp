// Q.931 messages: the byte layout of what we build, decoding and encoding
// back, the refusals that keep a peer's or our own bad message from doing
// harm, the element readers and the checks of the ISDN call control.

#include "h323/BearerCapability.h"
#include "h323/ChannelId.h"
#include "h323/Q931Message.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "tests/h323/AsnFixture.h"
#include "tests/h323/Q931Bytes.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Device = Q931Message::DeviceType;

// The message starts with NoType, so the type octet in the result comes from the builder. A
// refused encoding fails the test inside EncodeQ931.
std::string Built(Device device, const std::function<void(Q931Message&)>& build) {
    Q931Message message(Q931Message::NoType, device);
    build(message);
    return Hex(EncodeQ931(message));
}

// ---- the call reference by device type ----------------------------------------

struct CallRefCase {
    const char* name;
    Device device;
    // Bit 15 is the flag that tells the two sides' references apart; -1 stands for the dummy
    // reference, which has no octets.
    int32_t callRef;
    // The whole message: a Setup built from nothing but the reference has no elements, so it ends
    // at the type octet 05.
    const char* header;
};

// A basic-rate interface has one octet for the reference, so the flag moves from bit 15 to bit 7:
// 0x8005 goes out as 0x80 | 5 = 85. The dummy has length 0 on both devices tried here.
const CallRefCase kCallRefs[] = {
    {"H.225.0", Q931Message::H225, 5, "08 02 00 05 05"},
    {"H.225.0 with the flag", Q931Message::H225, 0x8005, "08 02 80 05 05"},
    {"primary rate two octets", Q931Message::PrimaryRate, 0x1234, "08 02 12 34 05"},
    {"basic rate one octet", Q931Message::BasicRate, 5, "08 01 05 05"},
    {"basic rate flag in bit 7", Q931Message::BasicRate, 0x8005, "08 01 85 05"},
    {"dummy", Q931Message::BasicRate, -1, "08 00 05"},
    {"dummy two-octet device", Q931Message::H225, -1, "08 00 05"},
};

class Q931CallRefTest : public ::testing::TestWithParam<CallRefCase> {};

TEST_P(Q931CallRefTest, EncodesByDeviceTypeAndDecodesBack) {
    const CallRefCase& c = GetParam();
    Q931Message message(Q931Message::NoType, c.device);
    message.BuildSetup(c.callRef, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0);
    std::vector<uint8_t> bytes = EncodeQ931(message);
    EXPECT_EQ(Hex(bytes), c.header);
    Q931Message decoded(Q931Message::NoType, c.device);
    ASSERT_EQ(DecodeQ931(decoded, bytes), 0);
    // The flag has to come back in bit 15: 85 on a basic-rate interface reads as 0x8005, not 0x85.
    EXPECT_EQ(decoded.callRef, c.callRef);
    EXPECT_EQ(decoded.type, Q931Message::Setup);
}

// gtest wants these names unique and made of letters, digits and underscores, so the readable name
// goes through CaseName and two rows may not share one.
INSTANTIATE_TEST_SUITE_P(Forms, Q931CallRefTest, ::testing::ValuesIn(kCallRefs),
                         [](const auto& info) { return CaseName(info.param.name); });

// The length octet received decides how the reference is read, not the device: one octet 85 gives
// 0x8005, with the flag from bit 7, and the octets 00 00 01 02 give 0x102, high octet first.
TEST(Q931MessageTest, CallReferenceOfTheWrongSizeIsReadAndLogged) {
    TestConsole().Clear();
    Q931Message h225(Q931Message::NoType, Q931Message::H225);
    ASSERT_EQ(DecodeQ931(h225, FromHex("08 01 85 05")), 0);
    EXPECT_EQ(h225.callRef, 0x8005);
    EXPECT_TRUE(TestConsole().Contains("Q931: Call Reference size is incorrect! Was 1 should be 2"));
    Q931Message bri(Q931Message::NoType, Q931Message::BasicRate);
    ASSERT_EQ(DecodeQ931(bri, FromHex("08 04 00 00 01 02 05")), 0);
    EXPECT_EQ(bri.callRef, 0x102);
    EXPECT_TRUE(TestConsole().Contains("Q931: Call Reference size is incorrect! Was 4 should be 1"));
}

// ---- what the builders put on the wire ------------------------------------------

struct BuildCase {
    const char* name;
    Device device;
    std::function<void(Q931Message&)> build;
    const char* bytes;
};

const unsigned char kFacility[] = {0x91, 0xA1};
const unsigned char kChannels[] = {1, 2, 3};
const unsigned char kChannelTwo[] = {2};

// Exclusive channel 2 on a basic-rate interface is 0x80 | 0x08 | 2 = 8A. Without the exclusive bit
// A9 becomes A1, as in the restart acknowledge. A number cut to 20 digits has length 0x15 = 21,
// one type octet and the digits; 32 digits give 0x21 = 33. An empty display, no facility octets or
// channel 0 add no element. Restart with indicator 7 leaves the channel out although 3 was passed.
const BuildCase kBuilds[] = {
    {"setup on a primary-rate interface", Q931Message::PrimaryRate,
     [](Q931Message& m) {
         BearerCapability speech = BearerCapability::SpeechAlaw();
         // The calling number's type octet is 2 << 4 = 20 with bit 7 clear, because octet 3a
         // follows: 0x80 | 1 << 5 = A0 for presentation 1. The called number has no octet 3a, so
         // bit 7 is set in its type octet: 0x80 | 4 << 4 = C0.
         m.BuildSetup(3, &speech, Q931Message::NationalNumber, "2001", 1, Q931Message::SubscriberNumber, "300",
                      "Desk", 5);
     },
     "08 02 00 03 05 04 03 80 90 A3 18 03 A9 83 85 28 04 44 65 73 6B 6C 06 20 A0 32 30 30 31 70 04 C0 33 30 30"},
    {"setup without presentation has no octet 3a", Q931Message::BasicRate,
     [](Q931Message& m) { m.BuildSetup(1, nullptr, Q931Message::InternationalNumber, "44", 0, 0, "", nullptr, 2); },
     "08 01 01 05 18 01 8A 6C 03 90 34 34"},
    {"setup with presentation and no number", Q931Message::H225,
     [](Q931Message& m) { m.BuildSetup(1, nullptr, 0, nullptr, 2, 0, "9", nullptr, 0); },
     "08 02 00 01 05 6C 02 00 C0 70 02 80 39"},
    {"calling number cut to 20 digits", Q931Message::H225,
     [](Q931Message& m) { m.BuildSetup(1, nullptr, 0, "1234567890123456789012345", 0, 0, nullptr, nullptr, 0); },
     "08 02 00 01 05 6C 15 80 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 30"},
    {"alerting", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildAlerting(5, "Hi", 3); },
     "08 02 00 05 01 18 03 A9 83 83 28 02 48 69"},
    {"call proceeding", Q931Message::BasicRate, [](Q931Message& m) { m.BuildCallProceeding(0x8001, nullptr, 1); },
     "08 01 81 02 18 01 89"},
    {"progress with an empty display", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildProgress(5, ""); },
     "08 02 00 05 03"},
    {"connect", Q931Message::BasicRate, [](Q931Message& m) { m.BuildConnect(1, nullptr, 0); }, "08 01 01 07"},
    {"setup acknowledge", Q931Message::BasicRate, [](Q931Message& m) { m.BuildSetupAck(0x8001, "a", 0); },
     "08 01 81 0D 28 01 61"},
    {"connect acknowledge", Q931Message::BasicRate, [](Q931Message& m) { m.BuildConnectAck(1, nullptr, 2); },
     "08 01 01 0F 18 01 8A"},
    {"disconnect", Q931Message::PrimaryRate,
     [](Q931Message& m) { m.BuildDisconnect(5, Q931Cause(Q931Cause::NormalCallClearing, Q931Cause::PublicLocal)); },
     "08 02 00 05 45 08 02 82 90"},
    {"restart of one channel", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildRestart(0, 3, nullptr); },
     "08 02 00 00 46 18 03 A9 83 83 79 01 80"},
    {"restart of the interface has no channel", Q931Message::PrimaryRate,
     [](Q931Message& m) { m.BuildRestart(7, 3, nullptr); }, "08 02 00 00 46 79 01 87"},
    {"restart acknowledge", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildRestartAck(0, 3, false, nullptr); },
     "08 02 80 00 4E 18 03 A1 83 83 79 01 80"},
    {"release", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildRelease(5); }, "08 02 00 05 4D"},
    {"release with cause", Q931Message::PrimaryRate,
     [](Q931Message& m) { m.BuildRelease(5, Q931Cause(Q931Cause::UserBusy)); }, "08 02 00 05 4D 08 02 80 91"},
    {"release complete", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildReleaseComp(0x8005); },
     "08 02 80 05 5A"},
    {"release complete with cause", Q931Message::H225,
     [](Q931Message& m) { m.BuildReleaseComp(0x8005, Q931Cause(Q931Cause::NoAnswer, Q931Cause::PrivateLocal)); },
     "08 02 80 05 5A 08 02 81 93"},
    {"facility", Q931Message::BasicRate, [](Q931Message& m) { m.BuildFacility(2, kFacility, 2); },
     "08 01 02 62 1C 02 91 A1"},
    {"facility without octets", Q931Message::BasicRate, [](Q931Message& m) { m.BuildFacility(2, nullptr, 0); },
     "08 01 02 62"},
    {"status enquiry", Q931Message::BasicRate, [](Q931Message& m) { m.BuildStatusEnquiry(2, "x"); },
     "08 01 02 75 28 01 78"},
    {"information cut to 32 digits", Q931Message::BasicRate,
     [](Q931Message& m) { m.BuildInformation(2, "1234567890123456789012345678901234567890"); },
     "08 01 02 7B 70 21 80 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 "
     "30 31 32"},
    {"status", Q931Message::BasicRate,
     [](Q931Message& m) { m.BuildStatus(2, Q931Cause(Q931Cause::StatusEnquiryResponse), 10, nullptr); },
     "08 01 02 7D 08 02 80 9E 14 01 0A"},
    {"several channels on a primary-rate interface", Q931Message::PrimaryRate,
     [](Q931Message& m) {
         m.BuildConnect(1, nullptr, 0);
         // Bit 7 marks the last octet of the channel list: 01 02 83 for channels 1, 2 and 3. The
         // argument true sets the exclusive bit, the 08 in A9.
         m.AddChannelIdentification(3, kChannels, true);
     },
     "08 02 00 01 07 18 05 A9 83 01 02 83"},
    {"one of several channels on a basic-rate interface", Q931Message::BasicRate,
     [](Q931Message& m) {
         m.BuildConnect(1, nullptr, 0);
         // A list of one channel is accepted on a basic-rate interface and is written as 0x80 | 2
         // = 82; false leaves the exclusive bit clear.
         m.AddChannelIdentification(1, kChannelTwo, false);
     },
     "08 01 01 07 18 01 82"},
    {"progress indicator", Q931Message::H225,
     [](Q931Message& m) {
         m.BuildProgress(1, nullptr);
         m.AddProgressIndicator(1, 8);
     },
     "08 02 00 01 03 1E 02 81 88"},
};

class Q931BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Q931BuildTest, PutsTheseBytesOnTheWire) {
    const BuildCase& c = GetParam();
    EXPECT_EQ(Built(c.device, c.build), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Builders, Q931BuildTest, ::testing::ValuesIn(kBuilds),
                         [](const auto& info) { return CaseName(info.param.name); });

// The year goes out without its century: 2024 gives 24, which is 18 in hex. The seconds, 45 or 2D,
// make the element's length 6 for H.225.0, against 5 on a basic-rate interface.
TEST(Q931MessageTest, DateAndTimeCarrySecondsOnlyForH225) {
    SYSTEMTIME t{};
    t.wYear = 2024;
    t.wMonth = 3;
    t.wDay = 15;
    t.wHour = 12;
    t.wMinute = 30;
    t.wSecond = 45;
    EXPECT_EQ(Built(Q931Message::H225,
                    [&](Q931Message& m) {
                        m.BuildConnect(1, nullptr, 0);
                        m.AddDateTime(&t);
                    }),
              "08 02 00 01 07 29 06 18 03 0F 0C 1E 2D");
    EXPECT_EQ(Built(Q931Message::BasicRate,
                    [&](Q931Message& m) {
                        m.BuildConnect(1, nullptr, 0);
                        m.AddDateTime(&t);
                    }),
              "08 01 01 07 29 05 18 03 0F 0C 1E");
}

// A call that does not fit the cause or the device must leave the message as it was, so both the
// count and the log are checked. The 2 in the log lines is the device type of H.225.0.
TEST(Q931MessageTest, BuildersThatCannotApplyAddNothingAndSaySo) {
    TestConsole().Clear();
    Q931Message message(Q931Message::NoType, Q931Message::H225);
    message.BuildConnect(1, nullptr, 0);
    message.AddCause(Q931Cause(Q931Cause::NoCause));
    message.AddChannelIdentification(1, true);
    message.AddChannelIdentification(1, kChannelTwo, true);
    EXPECT_EQ(message.Count(), 0);
    EXPECT_TRUE(TestConsole().Contains("Q931Message::AddCause - no cause"));
    EXPECT_TRUE(TestConsole().Contains("Q931: Q931Message::AddChannelIdentification - unknown dev 2"));
    EXPECT_TRUE(TestConsole().Contains("Q931: Q931Message::AddChannelIdentification(multiple) - unknown dev 2"));

    Q931Message bri(Q931Message::NoType, Q931Message::BasicRate);
    // Three channels are refused here, while the table above shows that a list of one is accepted
    // on the same device.
    bri.AddChannelIdentification(3, kChannels, true);
    EXPECT_EQ(bri.Count(), 0);
    EXPECT_TRUE(
        TestConsole().Contains("Q931: Q931Message::AddChannelIdentification(multiple) - unsupported device"));
}

// ---- elements: single-octet, repeated, shifted -----------------------------------

TEST(Q931MessageTest, SingleOctetElementsKeepTheirValueInTheirContents) {
    Q931Message message(Q931Message::NoType, Q931Message::BasicRate);
    // These elements have no length octet. In B3 and D2 the high four bits are the identifier and
    // the low four the value, so the contents are 3 and 2. A1 is an identifier as a whole and has
    // no contents.
    ASSERT_EQ(DecodeQ931(message, FromHex("08 01 81 79 A1 B3 D2")), 0);
    EXPECT_TRUE(message.Contains(Q931Message::SendingCompleteIE));
    EXPECT_EQ(message[Q931Message::SendingCompleteIE].Length(), 0);
    const Asn& congestion = message[Q931Message::CongestionLevelIE];
    ASSERT_EQ(congestion.Length(), 1);
    EXPECT_EQ(congestion.Bytes()[0], 3);
    EXPECT_EQ(message[Q931Message::RepeatIndicatorIE].Bytes()[0], 2);
    EXPECT_EQ(Hex(EncodeQ931(message)), "08 01 81 79 A1 B3 D2");
}

TEST(Q931MessageTest, RepeatedElementsGoOutLastAddedFirstAfterSingleOctetOnes) {
    Q931Message message(Q931Message::NoType, Q931Message::H225);
    // Empty digits still give a called number element, 70 01 80, with the type octet alone.
    message.BuildInformation(1, "");
    message.Add(Q931Message::DisplayIE, "A");
    message.Add(Q931Message::DisplayIE, "B");
    message.Add(Q931Message::SendingCompleteIE);
    // Added twice, but a single A1 is expected in the encoding.
    message.Add(Q931Message::SendingCompleteIE);
    // Get counts from 0 in the order of adding, so index 1 is B, the one that goes out first.
    EXPECT_EQ(message.Get(Q931Message::DisplayIE, 1).Bytes()[0], 'B');
    EXPECT_EQ(Hex(EncodeQ931(message)), "08 02 00 01 7B A1 28 01 42 28 01 41 70 01 80");
}

// A shift octet has 9 in its high four bits; bit 3 marks the non-locking form and the low three
// bits are the codeset, so 96 locks codeset 6 and 9E selects it once. Elements are stored under
// the codeset shifted left by 8 plus the identifier: 01 becomes 0x601.
TEST(Q931MessageTest, LockingShiftHoldsNonLockingShiftAppliesToTheNextElementOnly) {
    Q931Message locking(Q931Message::NoType, Q931Message::BasicRate);
    ASSERT_EQ(DecodeQ931(locking, FromHex("08 01 01 05 96 01 02 AA BB 04 02 80 90")), 0);
    EXPECT_EQ(Hex({locking[0x601].Bytes(), locking[0x601].Bytes() + locking[0x601].Length()}), "AA BB");
    EXPECT_TRUE(locking.Contains(0x604));
    EXPECT_FALSE(locking.Contains(Q931Message::BearerCapabilityIE));

    Q931Message once(Q931Message::NoType, Q931Message::BasicRate);
    // The same octets but for 9E: after element 01 the decoder is back in codeset 0 and 04 is the
    // bearer capability again.
    ASSERT_EQ(DecodeQ931(once, FromHex("08 01 01 05 9E 01 02 AA BB 04 02 80 90")), 0);
    EXPECT_TRUE(once.Contains(0x601));
    EXPECT_TRUE(once.Contains(Q931Message::BearerCapabilityIE));
    // Elements of other codesets are not sent.
    EXPECT_EQ(Hex(EncodeQ931(once)), "08 01 01 05 04 02 80 90");
}

// ---- decoding and encoding back ----------------------------------------------------

struct RoundTripCase {
    const char* name;
    Device device;
    const char* bytes;
};

// A row comes back unchanged when it follows the encoder's order: single-octet elements first,
// then rising identifiers. No row repeats an identifier, since repeated elements go out last added
// first. An element of length 0, 1C 00, and an unknown message type, 7F, have to survive as well.
const RoundTripCase kRoundTrips[] = {
    {"ISDN setup", Q931Message::BasicRate, "08 01 01 05 A1 04 03 80 90 A3 18 01 81 6C 03 00 81 31 70 03 80 32 30"},
    {"ISDN alerting", Q931Message::BasicRate, "08 01 81 01 18 01 89"},
    {"ISDN connect with date", Q931Message::BasicRate, "08 01 81 07 29 05 18 03 0F 0C 1E"},
    {"ISDN disconnect", Q931Message::PrimaryRate, "08 02 80 07 45 08 02 80 90 1E 02 81 88"},
    {"ISDN release", Q931Message::PrimaryRate, "08 02 00 07 4D 08 02 81 90"},
    {"ISDN restart", Q931Message::PrimaryRate, "08 02 00 00 46 18 03 A9 83 81 79 01 80"},
    {"ISDN restart acknowledge", Q931Message::PrimaryRate, "08 02 80 00 4E 18 03 A9 83 81 79 01 80"},
    {"ISDN facility", Q931Message::BasicRate, "08 01 01 62 1C 09 91 A1 06 02 01 05 02 01 0C"},
    {"ISDN status", Q931Message::BasicRate, "08 01 81 7D 08 02 80 9E 14 01 0A"},
    {"ISDN status enquiry", Q931Message::BasicRate, "08 01 01 75"},
    {"ISDN information with keypad", Q931Message::BasicRate, "08 01 01 7B 2C 02 31 32"},
    {"ISDN notify", Q931Message::BasicRate, "08 01 81 6E 27 01 F1"},
    {"ISDN congestion", Q931Message::BasicRate, "08 01 81 79 B3"},
    {"ISDN user information", Q931Message::BasicRate, "08 00 20 7E 03 04 41 42"},
    {"element that asks for comprehension", Q931Message::BasicRate, "08 01 01 05 04 02 80 90 0F 01 00"},
    {"H.225.0 setup", Q931Message::H225,
     "08 02 00 07 05 04 03 88 90 A5 28 04 44 65 73 6B 6C 05 00 81 32 30 30 70 04 80 32 30 31"},
    {"H.225.0 call proceeding", Q931Message::H225, "08 02 80 07 02"},
    {"H.225.0 alerting", Q931Message::H225, "08 02 80 07 01 1E 02 80 88"},
    {"H.225.0 connect", Q931Message::H225, "08 02 80 07 07 28 03 42 6F 62 29 06 18 03 0F 0C 1E 2D"},
    {"H.225.0 facility with an empty element", Q931Message::H225, "08 02 00 07 62 1C 00"},
    {"H.225.0 release complete", Q931Message::H225, "08 02 80 07 5A 08 02 80 90"},
    {"H.225.0 progress", Q931Message::H225, "08 02 80 07 03 1E 02 81 88"},
    {"H.225.0 information", Q931Message::H225, "08 02 00 07 7B 70 05 80 31 32 33 34"},
    {"H.225.0 setup acknowledge", Q931Message::H225, "08 02 80 07 0D"},
    {"H.225.0 status with an unknown type", Q931Message::H225, "08 02 80 07 7F 08 02 80 9E"},
};

class Q931RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Q931RoundTripTest, DecodeThenEncodeGivesTheSameBytes) {
    const RoundTripCase& c = GetParam();
    std::vector<uint8_t> bytes = FromHex(c.bytes);
    Q931Message message(Q931Message::NoType, c.device);
    ASSERT_EQ(DecodeQ931(message, bytes), 0);
    EXPECT_EQ(Hex(EncodeQ931(message)), Hex(bytes));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Q931RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- bad input ------------------------------------------------------------------------

struct MalformedCase {
    const char* name;
    const char* bytes;
};

// A header needs 08, then a reference length, that many octets and the type octet. 08 02 00
// promises two reference octets and has one. A length of 4 is still read, as the test of wrong
// sizes shows; 5 and 16 are refused.
const MalformedCase kMalformed[] = {
    {"empty", ""},
    {"two octets", "08 01"},
    {"another protocol", "09 01 01 05"},
    {"call reference length 16", "08 10 01 05"},
    {"call reference of five octets", "08 05 01 02 03 04 05 05"},
    {"shorter than its call reference", "08 02 00"},
};

class Q931MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Q931MalformedTest, IsRefusedAndLeavesNoElements) {
    Q931Message message(Q931Message::NoType, Q931Message::H225);
    // Without an element to lose, a count of 0 after the refusal would prove nothing.
    message.Add(Q931Message::DisplayIE, "left over");
    EXPECT_EQ(DecodeQ931(message, FromHex(GetParam().bytes)), -1);
    EXPECT_EQ(message.Count(), 0);
    EXPECT_NE(message.GetLastError(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Headers, Q931MalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return CaseName(info.param.name); });

TEST(Q931MessageTest, DecodingStopsAtTheEndOfTheBuffer) {
    const char* cut[] = {
        "08 01 01 05 04 03 80 90 A3 28",           // a length octet missing
        "08 01 01 05 04 03 80 90 A3 28 05 41 42",  // a length beyond the end
    };
    for (const char* bytes : cut) {
        SCOPED_TRACE(bytes);
        // Cleared in each round, or the second row could pass on the first row's log line.
        TestConsole().Clear();
        Q931Message message(Q931Message::NoType, Q931Message::BasicRate);
        // Decoded from an exact-size copy so that a read past the end is caught.
        std::vector<uint8_t> exact = FromHex(bytes);
        // Unlike a bad header, a cut element is no refusal: the result is 0, the elements before
        // it are kept and the rest is dropped with a log line.
        EXPECT_EQ(message.Decode(exact.data(), static_cast<int>(exact.size())), 0);
        EXPECT_EQ(message.Count(), 1);
        EXPECT_TRUE(message.Contains(Q931Message::BearerCapabilityIE));
        EXPECT_TRUE(TestConsole().Contains("cut short"));
    }
}

// Five header octets and 120 elements of three octets make 5 + 120 * 3 = 365, the size in the log
// line. The result is still 0, so only the log tells a caller that elements were dropped.
TEST(Q931MessageTest, KeepsTheFirst101ElementsOfAHugeMessage) {
    std::string bytes = "08 02 00 01 7B";
    for (int i = 0; i < 120; ++i)
        bytes += " 28 01 41";
    TestConsole().Clear();
    Q931Message message(Q931Message::NoType, Q931Message::H225);
    ASSERT_EQ(DecodeQ931(message, FromHex(bytes)), 0);
    EXPECT_EQ(message.Count(), 101);
    EXPECT_TRUE(TestConsole().Contains("Q931: Q931Message::Decode - Very big buffer 365!!!"));
}

TEST(Q931MessageTest, AnElementBeyond255OctetsIsRefusedNotWrapped) {
    Q931Message message(Q931Message::NoType, Q931Message::H225);
    message.BuildConnect(1, std::string(255, 'a').c_str(), 0);
    std::vector<uint8_t> bytes = EncodeQ931(message);
    // Header of 5, identifier, length octet and 255 characters. Index 6 is the length octet, here
    // at its largest value, FF.
    ASSERT_EQ(bytes.size(), 5u + 2 + 255);
    EXPECT_EQ(bytes[6], 0xFF);

    // Remove takes the element out and hands it to the caller, who frees it.
    message.Remove(Q931Message::DisplayIE).Free();
    // 256 does not fit in the single length octet; cut to eight bits it would be 0 and the text
    // would be read as further elements.
    message.Add(Q931Message::DisplayIE, std::string(256, 'a').c_str());
    OSBuf* buf = OSBuf::Alloc(1600);
    // Data already in the buffer shows that a refused encoding leaves it alone: the start pointer
    // and the length of 4 have to be as before.
    buf->PushData("tail");
    unsigned char* data = buf->data;
    EXPECT_EQ(message.SysToNet(buf), -1);
    EXPECT_EQ(buf->data, data);
    EXPECT_EQ(buf->length, 4);
    ASSERT_NE(message.GetLastError(), nullptr);
    EXPECT_NE(std::string(message.GetLastError()).find("too long"), std::string::npos);
    buf->Free();
    // A later encoding that succeeds clears the error.
    message.Remove(Q931Message::DisplayIE).Free();
    EXPECT_GT(EncodeQ931Result(message), 0);
    EXPECT_EQ(message.GetLastError(), nullptr);
}

TEST(Q931MessageTest, ABufferWithoutRoomIsAnErrorNotAStop) {
    Q931Message message(Q931Message::NoType, Q931Message::H225);
    message.BuildConnect(1, std::string(200, 'a').c_str(), 0);
    // The message takes 5 + 2 + 200 = 207 octets and cannot fit in 50. The buffer has to stay
    // empty, with its start pointer where it was.
    OSBuf* small = OSBuf::Alloc(50);
    unsigned char* data = small->data;
    EXPECT_EQ(message.SysToNet(small), -1);
    EXPECT_EQ(small->data, data);
    EXPECT_EQ(small->length, 0);
    small->Free();
}

// ---- readers ---------------------------------------------------------------------------

TEST(Q931MessageTest, CausesAreReadWithOrWithoutOctet3a) {
    Q931Message message(Q931Message::NoType, Q931Message::BasicRate);
    // In the first cause 02 has bit 7 clear, so octet 3a, 83, comes before the value: 90 without
    // bit 7 is 16, at location 2. The second has no octet 3a: 9F is 31.
    ASSERT_EQ(DecodeQ931(message, FromHex("08 01 81 45 08 03 02 83 90 08 02 80 9F")), 0);
    Q931Cause first = message.GetCause(0);
    EXPECT_EQ(first.GetCause(), 16);
    EXPECT_EQ(first.GetLocation(), 2);
    EXPECT_EQ(message.GetCause(1).GetCause(), 31);
    // Past the last cause the reader gives value 0 and location 0, so asking for an index that is
    // not there is allowed.
    EXPECT_EQ(message.GetCause(2).GetCause(), 0);
    EXPECT_EQ(message.GetCause(2).GetLocation(), 0);

    // A long run of octets without bit 7 ends in a bounded value.
    Q931Message endless(Q931Message::NoType, Q931Message::BasicRate);
    // After 80 come nine octets of 7F with seven bits each, 63 in all; the value stops at
    // 0x7FFFFFF, 27 bits, which still fits a signed 32-bit integer.
    ASSERT_EQ(DecodeQ931(endless, FromHex("08 01 81 45 08 0A 80 7F 7F 7F 7F 7F 7F 7F 7F 7F")), 0);
    EXPECT_EQ(endless.GetCause().GetCause(), 0x7FFFFFF);
}

TEST(Q931MessageTest, TypeNames) {
    Q931Message message(Q931Message::NoType, Q931Message::H225);
    EXPECT_STREQ(message.GetTypeStr(), "???");
    EXPECT_FALSE(message.Valid());
    message.type = Q931Message::Congestion;
    EXPECT_STREQ(message.GetTypeStr(), "Congenstion");
    EXPECT_TRUE(message.Valid());
    EXPECT_STREQ(Q931Message::GetTypeStr(Q931Message::ReleaseComp), "ReleaseComp");
}

TEST(Q931MessageTest, PrintNamesTheCallReferenceTypeAndElements) {
    TestConsole().Clear();
    Q931Message message(Q931Message::NoType, Q931Message::BasicRate);
    // One element with a name, one unknown identifier and one from codeset 6, since each prints
    // differently: by name, as hex, and as codeset and identifier in 06-01.
    ASSERT_EQ(DecodeQ931(message, FromHex("08 01 05 05 04 02 80 90 0F 01 00 96 01 01 07")), 0);
    message.Print(0);
    EXPECT_TRUE(TestConsole().Contains("Q931-Message orig:5 Setup"));
    EXPECT_TRUE(TestConsole().Contains("  BearerCapability  (80 90 - ..)"));
    EXPECT_TRUE(TestConsole().Contains("  0f  (00 - .)"));
    EXPECT_TRUE(TestConsole().Contains("  06-01  (07 - .)"));

    // The User-user element shows its size only: its contents may be secret.
    TestConsole().Clear();
    Q931Message user(Q931Message::NoType, Q931Message::BasicRate);
    ASSERT_EQ(DecodeQ931(user, FromHex("08 01 05 20 7E 05 04 34 37 31 31")), 0);
    user.Print(0);
    EXPECT_TRUE(TestConsole().Contains("  UserToUserInformation  (5 octets)"));
    // 34 37 is part of the contents, so it would appear if they were dumped as hex like those of
    // the other elements.
    EXPECT_FALSE(TestConsole().Contains("34 37")) << TestConsole().Text();

    // Bit 15 of the reference chooses dest or orig and the other bits are the number, with 0 shown
    // as global: 0x8010 is dest:16. A type without a name, 0x7F, is printed as hex.
    struct {
        int32_t callRef;
        int type;
        const char* line;
    } headers[] = {
        {-1, Q931Message::Setup, "Q931-Message dummy Setup"},
        {0x8000, Q931Message::RestartAck, "Q931-Message dest:global RestartAck"},
        {0, Q931Message::Restart, "Q931-Message orig:global Restart"},
        {0x8010, 0x7F, "Q931-Message dest:16 0x7f"},
    };
    for (const auto& h : headers) {
        TestConsole().Clear();
        Q931Message m(Q931Message::NoType, Q931Message::H225);
        m.callRef = h.callRef;
        m.type = h.type;
        // The argument is the indent: 2 puts two spaces before the line.
        m.Print(2);
        EXPECT_TRUE(TestConsole().Contains(std::string("  ") + h.line)) << h.line;
    }
}

// ---- the ISDN checks --------------------------------------------------------------------

struct CheckCase {
    const char* bytes;
    // Expected from MandatoryElementMissing: an element that the message type requires is not
    // there.
    bool missing;
    // Expected from MandatoryElementError: an element is badly formed, or missing. The one row
    // with a missing element and no error is the status that has its cause but no call state.
    bool error;
};

// Badly formed, by example: a cause needs a value after its location, so 80 alone fails; an octet
// 3a must have bit 7 set, 81 and not 01; restart indicator 80 passes and 90 does not.
const CheckCase kChecks[] = {
    {"08 01 01 03 1E 02 81 88", false, false},              // progress
    {"08 01 01 03", true, true},                           // progress without indicator
    {"08 01 01 03 1E 02 01 88", false, true},              // indicator octet without bit 7
    {"08 01 01 05 04 02 80 90", false, false},             // setup
    {"08 01 01 05 04 01 80", false, true},                 // bearer capability too short
    {"08 01 01 05 18 01 81", true, true},                  // setup without bearer capability
    {"08 01 01 20 7E 01 04", false, false},                // user information
    {"08 01 01 20 7E 00", false, true},
    {"08 01 01 21 08 02 80 90", false, false},             // suspend reject
    {"08 01 01 21", true, true},
    {"08 01 01 21 08 01 80", false, true},                 // a one-octet cause
    {"08 01 01 22 08 03 00 81 90", false, false},          // resume reject, cause with octet 3a
    {"08 01 01 22 08 03 00 01 90", false, true},           // octet 3a without bit 7
    {"08 01 01 2E 18 02 A1 81", false, false},             // resume acknowledge
    {"08 01 01 2E 18 01 81", false, true},
    {"08 01 01 2E", true, true},
    {"08 01 01 46 79 01 80", false, false},                // restart
    {"08 01 01 46 79 01 90", false, true},
    {"08 01 01 4E", true, true},                           // restart acknowledge without indicator
    {"08 01 01 6E 27 01 F1", false, false},                // notify
    {"08 01 01 6E", true, true},
    {"08 01 01 79 B3", false, false},                      // congestion level
    {"08 01 01 79", true, true},
    {"08 01 01 7D 08 02 80 9E 14 01 0A", false, false},    // status
    {"08 01 01 7D 08 02 80 9E", true, false},
    {"08 01 01 7D 14 01 0A", true, true},
    {"08 01 01 07", false, false},                         // connect: nothing mandatory here
};

TEST(Q931MessageTest, MandatoryElementsByMessageType) {
    for (const CheckCase& c : kChecks) {
        SCOPED_TRACE(c.bytes);
        Q931Message message(Q931Message::NoType, Q931Message::BasicRate);
        // The decoder accepts all of these; what a message type requires is left to the two checks
        // below.
        ASSERT_EQ(DecodeQ931(message, FromHex(c.bytes)), 0);
        EXPECT_EQ(message.MandatoryElementMissing(), c.missing);
        EXPECT_EQ(message.MandatoryElementError(), c.error);
    }
}

TEST(Q931MessageTest, ClearingMessagesGetTheDefaultCauseInsteadOfFailing) {
    // Disconnect and release complete pass both checks even without a usable cause, because a
    // default one is put in its place. In the last row 10 has bit 7 clear, so that cause counts as
    // badly formed too.
    const char* cases[] = {
        "08 01 01 5A",                 // release complete without cause
        "08 01 01 45",                 // disconnect without cause
        "08 01 01 45 08 01 80",        // disconnect with a badly formed cause
        "08 01 01 5A 08 02 80 10",
    };
    for (const char* bytes : cases) {
        SCOPED_TRACE(bytes);
        Q931Message message(Q931Message::NoType, Q931Message::BasicRate);
        ASSERT_EQ(DecodeQ931(message, FromHex(bytes)), 0);
        EXPECT_FALSE(message.MandatoryElementMissing());
        EXPECT_FALSE(message.MandatoryElementError());
        // The checks change the message, so it is looked at after them: a bad cause is replaced,
        // not joined by a second one.
        EXPECT_EQ(message.Get(Q931Message::CauseIE, 1).IsNull(), true);
        const Asn& cause = message[Q931Message::CauseIE];
        ASSERT_EQ(cause.Length(), 2);
        // Location 0 with bit 7 set is 80, and 9F is 0x80 | 31, cause 31.
        EXPECT_EQ(Hex({cause.Bytes(), cause.Bytes() + 2}), "80 9F");
    }
}

TEST(Q931MessageTest, UnknownElementsInTheComprehensionRangeAreReported) {
    // Identifiers 00 to 0F form the comprehension range. 04 lies in it but is known, so it is not
    // reported; 0F is unknown and is; 3F is unknown but outside; A1 is a known single-octet
    // element.
    struct {
        const char* bytes;
        bool required;
    } cases[] = {
        {"08 01 01 05 04 02 80 90", false},
        {"08 01 01 05 0F 01 00", true},
        {"08 01 01 05 3F 01 00", false},  // unknown, but not comprehension required
        {"08 01 01 05 A1", false},
    };
    for (const auto& c : cases) {
        Q931Message message(Q931Message::NoType, Q931Message::BasicRate);
        ASSERT_EQ(DecodeQ931(message, FromHex(c.bytes)), 0);
        EXPECT_EQ(message.UnknownElementComprehensionRequired(), c.required) << c.bytes;
    }
}

// ---- bearer capability and channel identification ------------------------------------------

TEST(Q931MessageTest, BearerCapabilityPresetsEncodeAndDecodeBack) {
    struct {
        const char* name;
        BearerCapability bc;
        // The contents without identifier and length. A3 is 0x80 | 1 << 5 | protocol 3; u-law has
        // protocol 2 and so A2. The two digital presets have protocol 0 and no such octet.
        const char* octets;
        // The low five bits of the first octet: 8 in 88 and also in A8, where bit 5 is coding
        // standard 1.
        uint32_t capability;
        uint8_t protocol;
    } cases[] = {
        {"SpeechAlaw", BearerCapability::SpeechAlaw(), "80 90 A3", 0, 3},
        {"default", BearerCapability(), "80 90 A3", 0, 3},
        {"SpeechUlaw", BearerCapability::SpeechUlaw(), "80 90 A2", 0, 2},
        {"UnrestrictedDigital", BearerCapability::UnrestrictedDigital(), "88 90", 8, 0},
        {"CallIndependent", BearerCapability::CallIndependent(), "A8 80", 8, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // NewElement gives the caller an element to free, done at the end of the round.
        Asn* element = c.bc.NewElement();
        EXPECT_EQ(Hex({element->Bytes(), element->Bytes() + element->Length()}), c.octets);
        BearerCapability decoded(*element);
        EXPECT_EQ(decoded.infoTransferCapability, c.capability);
        EXPECT_EQ(decoded.layer1Protocol, c.protocol);
        EXPECT_EQ(decoded.codingStandard, c.bc.codingStandard);
        EXPECT_EQ(decoded.infoTransferRate, c.bc.infoTransferRate);
        element->Free();
    }
}

TEST(Q931MessageTest, MultirateBearerCapabilityCarriesItsMultiplier) {
    BearerCapability bc = BearerCapability::UnrestrictedDigital();
    bc.infoTransferRate = BearerCapability::kMultirate;
    bc.rateMultiplier = 6;
    Asn* element = bc.NewElement();
    // 18 is rate 24 with bit 7 clear, so one more octet follows with the multiplier, 0x80 | 6 =
    // 86. Without a multiplier bit 7 is set in the rate octet, as in 90.
    EXPECT_EQ(Hex({element->Bytes(), element->Bytes() + element->Length()}), "88 18 86");
    BearerCapability decoded(*element);
    EXPECT_EQ(decoded.rateMultiplier, 6);
    element->Free();

    TestConsole().Clear();
    decoded.Print();
    EXPECT_TRUE(TestConsole().Contains("Q931: BearerCapability: rateMultiplier 6"));
    EXPECT_TRUE(TestConsole().Contains("Q931: BearerCapability: transferMode 0, infoTransferRate 24"));
}

TEST(Q931MessageTest, VideoLeavesTheBearerCapabilityAsItIs) {
    BearerCapability multirate = BearerCapability::UnrestrictedDigital();
    multirate.infoTransferRate = BearerCapability::kMultirate;
    multirate.rateMultiplier = 6;
    // bc is a copy, so Video does not touch the list. One case has a layer 1 octet, one has none
    // and one adds the multiplier.
    for (BearerCapability bc : {BearerCapability::SpeechUlaw(), BearerCapability::CallIndependent(), multirate}) {
        Asn* before = bc.NewElement();
        bc.Video();
        Asn* after = bc.NewElement();
        EXPECT_EQ(Hex({after->Bytes(), after->Bytes() + after->Length()}),
                  Hex({before->Bytes(), before->Bytes() + before->Length()}));
        EXPECT_EQ(bc.layer1Ident, 1);
        before->Free();
        after->Free();
    }
}

TEST(Q931MessageTest, ChannelIdentificationIsReadWithinItsLength) {
    struct {
        // In the first octet 40 announces an interface identifier, 20 means primary rate, 08
        // exclusive, and the low two bits are the channel choice. E9 has the 40 bit, so 85 is read
        // as interface 5, then 83, then 84 as channel 4. 8A is basic rate, exclusive, channel 2. A
        // choice of 3 means any channel and gives channel 0.
        const char* octets;
        bool primary;
        bool exclusive;
        std::vector<uint8_t> channels;
        uint8_t interfaceId;
    } cases[] = {
        {"A9 83 81", true, true, {1}, 0},
        {"A1 83 01 02 83", true, false, {1, 2, 3}, 0},
        {"E9 85 83 84", true, true, {4}, 5},  // an explicit interface identifier first
        {"A9 83 01 02", true, true, {1, 2}, 0},  // the last octet lacks bit 7: the element's end stops it
        {"A9", true, true, {}, 0},
        {"8A", false, true, {2}, 0},
        {"83", false, false, {0}, 0},
        {"A3", true, false, {0}, 0},  // any channel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.octets);
        std::vector<uint8_t> bytes = FromHex(c.octets);
        Asn element(ASN_OCTET_STRING);
        // The size set here is the limit for ChannelId when no octet with bit 7 set ends the list.
        element.Set(bytes.data(), static_cast<int>(bytes.size()));
        ChannelId id(element);
        EXPECT_EQ(id.primaryRate, c.primary);
        EXPECT_EQ(id.exclusive, c.exclusive);
        EXPECT_EQ(id.channels, c.channels);
        EXPECT_EQ(id.interfaceId, c.interfaceId);
    }
}

}  // namespace
