// tshark decodes the Q.931 messages we build, inside TPKT on the
// call-signalling port, field by field and with no malformed packet: the
// ISDN messages of both interface types and the H.225.0 frame.

#include "h323/BearerCapability.h"
#include "h323/Q931Message.h"
#include "kernel/OSClock.h"
#include "tests/h323/Q931Bytes.h"
#include "tests/h323/TsharkDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs a table of builders through the Q.931 encoder and compares an independent decoder's reading
// with the values listed for each row. A row holds a label, the interface type, a function that
// fills in a message and the fields expected back. The test builds and encodes the rows in table
// order, hands the frames over as one batch, then matches results to rows by index. The three
// sequences therefore have to stay the same length and in the same order.
struct Message {
    const char* name;
    Q931Message::DeviceType device;
    // Receives a message constructed with NoType, so the builder has to set the message type as
    // well as the elements.
    std::function<void(Q931Message&)> build;
    // Holds a selection of fields, not the whole decode. A field name may occur more than once, as
    // q931.number_type does in the first row: 0x02 for the calling number and 0x04 for the called
    // one.
    TsharkFields expected;
};

// A remote-operations reject of invoke 5, problem invoke 1.
const unsigned char kFacility[] = {0x91, 0xA4, 0x06, 0x02, 0x01, 0x05, 0x81, 0x01, 0x01};
// The count passed along with this array is written by hand as 3 in the "several channels" row, so
// change both together.
const unsigned char kChannels[] = {1, 2, 3};

// The top bit of a two-octet call reference is its flag: 0x8003 is expected as flag 1 with
// reference 00:03. Basic rate rows carry one octet, so 0x8045 is expected as flag 1 with reference
// 45.
const Message kMessages[] = {
    {"setup, primary rate", Q931Message::PrimaryRate,
     [](Q931Message& m) {
         // This local is gone before the message is encoded, so BuildSetup must take what it needs
         // from the pointer before it returns.
         BearerCapability speech = BearerCapability::SpeechAlaw();
         m.BuildSetup(3, &speech, Q931Message::NationalNumber, "2001", 1, Q931Message::SubscriberNumber, "300",
                      "Desk", 5);
         m.Add(Q931Message::SendingCompleteIE);
     },
     {{"q931.message_type", "0x05"},
      {"q931.call_ref_len", "2"},
      {"q931.call_ref", "00:03"},
      {"q931.call_ref_flag", "0"},
      {"q931.sending_complete", ""},
      {"q931.information_transfer_capability", "0x00"},
      {"q931.information_transfer_rate", "0x10"},
      {"q931.uil1", "0x03"},
      {"q931.channel.interface_type", "1"},
      {"q931.channel.exclusive", "1"},
      {"q931.channel.number", "5"},
      {"q931.display_information", "Desk"},
      {"q931.calling_party_number.digits", "2001"},
      {"q931.number_type", "0x02"},
      {"q931.presentation_ind", "0x01"},
      {"q931.called_party_number.digits", "300"},
      {"q931.number_type", "0x04"}}},
    {"setup, basic rate, u-law", Q931Message::BasicRate,
     [](Q931Message& m) {
         BearerCapability speech = BearerCapability::SpeechUlaw();
         // On basic rate the channel is expected as a selection value, here 0x02, where the
         // primary rate rows expect a channel number.
         m.BuildSetup(0x45, &speech, 0, "21", 0, 0, "22", nullptr, 2);
     },
     {{"q931.call_ref_len", "1"},
      {"q931.call_ref", "45"},
      {"q931.uil1", "0x02"},
      {"q931.channel.interface_type", "0"},
      {"q931.channel.selection", "0x02"},
      {"q931.calling_party_number.digits", "21"},
      {"q931.called_party_number.digits", "22"}}},
    {"alerting", Q931Message::BasicRate, [](Q931Message& m) { m.BuildAlerting(0x8045, "Ringing", 1); },
     {{"q931.message_type", "0x01"},
      {"q931.call_ref_flag", "1"},
      {"q931.call_ref", "45"},
      {"q931.channel.selection", "0x01"},
      {"q931.display_information", "Ringing"}}},
    {"call proceeding", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildCallProceeding(0x8003, nullptr, 7); },
     {{"q931.message_type", "0x02"}, {"q931.call_ref_flag", "1"}, {"q931.channel.number", "7"}}},
    {"progress", Q931Message::BasicRate,
     [](Q931Message& m) {
         m.BuildProgress(1, nullptr);
         // The arguments are location, then description: 1 and 8 are expected back as 0x01 and
         // 0x08.
         m.AddProgressIndicator(1, 8);
     },
     {{"q931.message_type", "0x03"},
      {"q931.progress_indicator.location", "0x01"},
      {"q931.progress_indicator.description", "0x08"}}},
    {"connect with date and time", Q931Message::BasicRate,
     [](Q931Message& m) {
         // Zeroed first, so the members not set below, such as the seconds, have a defined value.
         SYSTEMTIME t{};
         t.wYear = 2024;
         t.wMonth = 3;
         t.wDay = 15;
         t.wHour = 12;
         t.wMinute = 30;
         m.BuildConnect(0x8045, "Bob", 0);
         // Five octets are expected, in hex, with the year cut to two digits: 2024 gives 24, or
         // 18, then 03, 0f for day 15, 0c for hour 12 and 1e for minute 30.
         m.AddDateTime(&t);
     },
     {{"q931.message_type", "0x07"}, {"q931.display_information", "Bob"}, {"q931.date_time", "18:03:0f:0c:1e"}}},
    {"setup acknowledge", Q931Message::BasicRate, [](Q931Message& m) { m.BuildSetupAck(0x8045, nullptr, 1); },
     {{"q931.message_type", "0x0d"}}},
    {"connect acknowledge", Q931Message::BasicRate, [](Q931Message& m) { m.BuildConnectAck(0x45, nullptr, 0); },
     {{"q931.message_type", "0x0f"}}},
    {"disconnect", Q931Message::PrimaryRate,
     [](Q931Message& m) { m.BuildDisconnect(3, Q931Cause(Q931Cause::NormalCallClearing, Q931Cause::PublicLocal)); },
     {{"q931.message_type", "0x45"}, {"q931.cause_location", "2"}, {"q931.cause_value", "16"}}},
    {"release", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildRelease(0x8003, Q931Cause(Q931Cause::UserBusy)); },
     {{"q931.message_type", "0x4d"}, {"q931.cause_value", "17"}}},
    {"release complete", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildReleaseComp(3); },
     {{"q931.message_type", "0x5a"}}},
    {"restart", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildRestart(0, 9, nullptr); },
     {{"q931.message_type", "0x46"},
      {"q931.call_ref", "00:00"},
      {"q931.channel.number", "9"},
      {"q931.restart_indicator", "0x00"}}},
    {"restart acknowledge", Q931Message::PrimaryRate, [](Q931Message& m) { m.BuildRestartAck(7, 0, false, nullptr); },
     {{"q931.message_type", "0x4e"}, {"q931.call_ref_flag", "1"}, {"q931.restart_indicator", "0x07"}}},
    {"several channels", Q931Message::PrimaryRate,
     [](Q931Message& m) {
         m.BuildConnect(3, nullptr, 0);
         // One call has to yield three channel numbers, which is why q931.channel.number is listed
         // three times below.
         m.AddChannelIdentification(3, kChannels, true);
     },
     {{"q931.channel.number", "1"}, {"q931.channel.number", "2"}, {"q931.channel.number", "3"}}},
    {"facility", Q931Message::BasicRate, [](Q931Message& m) { m.BuildFacility(0x45, kFacility, sizeof kFacility); },
     {{"q931.message_type", "0x62"},
      {"q932.ie.len", "9"},
      {"q932.pp", "0x11"},
      {"q932.ros.present", "5"},
      {"q932.ros.problem", "1"}}},
    {"status enquiry", Q931Message::BasicRate, [](Q931Message& m) { m.BuildStatusEnquiry(0x45, nullptr); },
     {{"q931.message_type", "0x75"}}},
    {"information", Q931Message::BasicRate, [](Q931Message& m) { m.BuildInformation(0x45, "123#"); },
     {{"q931.message_type", "0x7b"}, {"q931.called_party_number.digits", "123#"}}},
    {"status", Q931Message::BasicRate,
     [](Q931Message& m) { m.BuildStatus(0x8045, Q931Cause(Q931Cause::StatusEnquiryResponse), 10, nullptr); },
     {{"q931.message_type", "0x7d"}, {"q931.cause_value", "30"}, {"q931.call_state", "0x0a"}}},
    {"H.225.0 release complete with cause", Q931Message::H225,
     [](Q931Message& m) { m.BuildReleaseComp(0x8007, Q931Cause(Q931Cause::NoAnswer, Q931Cause::PrivateLocal)); },
     {{"q931.message_type", "0x5a"},
      {"q931.call_ref", "00:07"},
      {"q931.call_ref_flag", "1"},
      {"q931.cause_location", "1"},
      {"q931.cause_value", "19"}}},
};

TEST(Q931TsharkTest, MessagesDecodeFieldByFieldInsideTpkt) {
    std::vector<std::vector<uint8_t>> frames;
    for (const Message& m : kMessages) {
        // A fresh message for each row keeps elements of one row out of the next.
        Q931Message message(Q931Message::NoType, m.device);
        m.build(message);
        frames.push_back(EncodeQ931(message));
    }
    std::vector<TsharkPacket> decoded = TsharkDecodeTpkt(frames);
    // Fatal on purpose: the loop below indexes decoded by the frame count, so a shorter result
    // would be read past its end.
    ASSERT_EQ(decoded.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(kMessages[i].name);
        // The protocol discriminator is 0x08 in every Q.931 message, the H.225.0 one included, so
        // it is checked here and not repeated in the rows.
        EXPECT_TRUE(decoded[i].Has("q931.disc", "0x08"));
        ExpectTsharkFields(decoded[i], kMessages[i].expected);
    }
}

}  // namespace
