// The access and call base, with the layer below played by the test: input
// that is malformed or names no call, B-channel allocation and the channels
// a far end may name, RESTART both ways with T316, the dummy-reference
// FACILITY trace, the Facility size limit, messages held while the link is
// down, call references, the tones and lamp sent down, and an access
// deleted with calls live and freed.

#include "q931/Q931Client.h"
#include "q931/Q931Nt.h"
#include "q931/Q931Te.h"
#include "tests/q931/AccessFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace q931test;

namespace {

using UserAccessTest = AccessFixture<Q931Te>;
using NetworkAccessTest = AccessFixture<Q931Nt>;
using V = std::vector<std::string>;

TEST_F(UserAccessTest, MalformedInputAndMessagesForNoCallAreDroppedOrAnswered) {
    Make(Q931Message::BasicRate, 0, 2);
    // Each case pairs raw octets, the TEI first, with the replies expected; an empty list means
    // the input is dropped in silence. A reply repeats the reference with the flag set, so 7 comes
    // back as 8007. RELEASE COMPLETE and a STATUS in state 0 get no reply, since the far end holds
    // no call to clear.
    const std::pair<const char*, std::pair<Bytes, V>> cases[] = {
        {"empty buffer", {{}, {}}},
        {"the TEI alone", {{0}, {}}},
        {"another protocol", {{0, 0x09, 0x01, 0x01, 0x05}, {}}},
        {"a discriminator alone", {{0, 0x08}, {}}},
        {"call reference of five octets", {{0, 0x08, 0x05, 1, 2, 3, 4, 5, 0x05}, {}}},
        {"call reference cut short", {{0, 0x08, 0x02, 0x00}, {}}},
        {"INFORMATION for nobody's call", {{0, 0x08, 0x01, 0x07, 0x7B}, {"tei 0 ReleaseComp ref=8007 cause=81/5"}}},
        {"unknown message type", {{0, 0x08, 0x01, 0x07, 0x7F}, {"tei 0 Status ref=8007 cause=97/5 state=0"}}},
        {"SETUP without bearer", {{0, 0x08, 0x01, 0x03, 0x05, 0x18, 0x01, 0x89}, {"tei 0 ReleaseComp ref=8003 cause=96/5"}}},
        {"SETUP without channel", {{0, 0x08, 0x01, 0x03, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3},
                                   {"tei 0 ReleaseComp ref=8003 cause=96/5"}}},
        {"SETUP with a channel of two octets",
         {{0, 0x08, 0x01, 0x03, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x02, 0x89, 0x00},
          {"tei 0 ReleaseComp ref=8003 cause=100/5"}}},
        {"SETUP with an element that must be understood",
         {{0, 0x08, 0x01, 0x03, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x0E, 0x01, 0x00, 0x18, 0x01, 0x89},
          {"tei 0 ReleaseComp ref=8003 cause=99/5"}}},
        {"SETUP from a call of ours", {{0, 0x08, 0x01, 0x83, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89}, {}}},
        {"STATUS in state 0 for nobody's call", {{0, 0x08, 0x01, 0x07, 0x7D, 0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, 0x00}, {}}},
        {"STATUS in state 10 for nobody's call",
         {{0, 0x08, 0x01, 0x07, 0x7D, 0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, 0x0A},
          {"tei 0 ReleaseComp ref=8007 cause=101/5"}}},
        {"RELEASE COMPLETE for nobody's call", {{0, 0x08, 0x01, 0x07, 0x5A}, {}}},
        {"RELEASE for nobody's call", {{0, 0x08, 0x01, 0x07, 0x4D}, {"tei 0 ReleaseComp ref=8007 cause=81/5"}}},
        {"global RESTART without indicator", {{0, 0x08, 0x01, 0x00, 0x46}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // All cases run on the same access and reading Sent() empties it, so a late reply would
        // show up in the next case. The count after the loop shows that no refused SETUP left a
        // call behind.
        RxBytes(c.second.first);
        EXPECT_EQ(Sent(), c.second.second);
    }
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(NetworkAccessTest, BChannelsAreGivenLowestFirstUntilNoneIsLeft) {
    Make(Q931Message::BasicRate, 0, 2);
    for (int ref = 1; ref <= 3; ++ref)
        Rx(0, SetupFrom(ref, -1));
    // The first two calls take channels 1 and 2 without any message, so the one reply is the
    // refusal of the third.
    EXPECT_EQ(Sent(), V{"tei 0 ReleaseComp ref=8003 cause=44/5"});
    EXPECT_EQ(Calls(), 2u);
    // The lamp is switched on once, for the first channel taken, while tone detection is started
    // for each channel.
    EXPECT_EQ(Params(), (V{"led 1", "dtmf 1 start", "dtmf 2 start"}));

    // Primary rate: channel 16 is the D channel and never given.
    Make(Q931Message::PrimaryRate, 0, 30);
    std::vector<int> got;
    owner.Run([&] {
        // Sixteen requests are just enough to step over the D channel: fifteen give 1 to 15 and
        // the last has to give 17.
        for (int i = 0; i < 16; ++i)
            got.push_back(sap->AllocBChan(0, false));
    });
    std::vector<int> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
    EXPECT_EQ(got, expected);
}

TEST_F(NetworkAccessTest, AChannelTheFarEndNamesMustBeOneOfTheAccesss) {
    Make(Q931Message::PrimaryRate, 0, 30);
    // 16 lies within the range but is the D channel, 32 is the first number past the end and 40 is
    // well beyond it. All are asked for as exclusive, so no other channel may be given instead.
    const std::pair<int, bool> refused[] = {{16, true}, {32, true}, {40, true}};
    int ref = 1;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.first);
        Rx(0, SetupFrom(ref, c.first, c.second));
        char expected[64];
        // The reference is printed in hex with the flag added: call 1 gives 8001.
        std::snprintf(expected, sizeof expected, "tei 0 ReleaseComp ref=%x cause=44/5", 0x8000 + ref);
        EXPECT_EQ(Sent(), V{expected});
        ++ref;
    }
    // Preferred only: another channel is taken instead.
    Rx(0, SetupFrom(ref++, 40, false));
    Rx(0, SetupFrom(ref++, 31, true));
    EXPECT_EQ(Sent(), V{});
    owner.Run([&] {
        std::vector<int> channels;
        // Calls are listed in order of arrival. Call 4 wanted 40 and got 1, the lowest free
        // channel, which also shows that the three refused calls kept none; call 5 got 31, the
        // highest valid one.
        OSListIterator it(&sap->calls);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            channels.push_back(static_cast<Q931Call*>(o)->bchan);
        EXPECT_EQ(channels, (std::vector<int>{1, 31}));
        EXPECT_FALSE(sap->ValidChannel(0));
        EXPECT_FALSE(sap->ValidChannel(16));
        EXPECT_TRUE(sap->ValidChannel(17));
    });
}

TEST_F(UserAccessTest, ABusyChannelHeldByACallIsRefusedAndOneNobodyHoldsIsTaken) {
    Make(Q931Message::BasicRate, 0, 2);
    Rx(0, SetupFrom(1, 2, true));
    // Channel 1 is still free, but the SETUP insists on channel 2, so it is refused rather than
    // moved.
    Rx(0, SetupFrom(2, 2, true));
    EXPECT_EQ(Sent(), V{"tei 0 ReleaseComp ref=8002 cause=44/5"});
    // Channel 1 marked busy without a call: a SETUP for it gets it.
    owner.Run([&] { sap->TakeChannel(1); });
    Rx(0, SetupFrom(3, 1, true));
    EXPECT_EQ(Sent(), V{});
    EXPECT_EQ(Calls(), 2u);
    // Any channel, with none left.
    Rx(0, [](Q931Message& m) {
        // Built by hand because the channel element is added as a raw octet. By now calls 1 and 3
        // hold both channels.
        BearerCapability speech = BearerCapability::SpeechAlaw();
        m.BuildSetup(4, &speech, 0, "2001", 0, 0, "300", nullptr, 0);
        unsigned char octet = 0x8B;
        m.Add(Q931Message::ChannelIdentificationIE, &octet, 1);
    });
    EXPECT_EQ(Sent(), V{"tei 0 ReleaseComp ref=8004 cause=44/5"});
}

TEST_F(UserAccessTest, ARestartFreesTheCallsOnItsChannelsAndNeverThoseWithoutOne) {
    Make(Q931Message::BasicRate, 0, 2);
    Rx(0, SetupFrom(1, 1, true));
    Rx(0, SetupFrom(2, 2, true));
    Outgoing("500");  // no channel of its own
    Sent();
    EXPECT_EQ(Calls(), 3u);
    // Channel 0: no channel at all.
    Rx(0, [](Q931Message& m) {
        m.BuildRestart(0, 0, nullptr);
        m.AddChannelIdentification(0, true);
    });
    EXPECT_EQ(Sent(), V{"tei 0 RestartAck ref=8000 ch=0! restart=0"});
    // The call to 500 has no channel yet. A restart that names channel 0 is acknowledged but must
    // not be matched with it, or a call still being set up would be lost.
    EXPECT_EQ(Calls(), 3u);
    Rx(0, [](Q931Message& m) {
        m.BuildRestart(0, 0, nullptr);
        m.AddChannelIdentification(1, true);
        m.AddChannelIdentification(2, true);
    });
    EXPECT_EQ(Sent(), V{"tei 0 RestartAck ref=8000 ch=1!;2! restart=0"});
    // Calls 1 and 2 held the named channels and go; the one left is the outgoing call without a
    // channel.
    EXPECT_EQ(Calls(), 1u);
    // A class of no meaning is not answered; the whole interface frees all.
    Rx(0, [](Q931Message& m) { m.BuildRestart(3, 0, nullptr); });
    EXPECT_EQ(Sent(), V{});
    Rx(0, [](Q931Message& m) { m.BuildRestart(7, 0, nullptr); });
    EXPECT_EQ(Sent(), V{"tei 0 RestartAck ref=8000 restart=7"});
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(NetworkAccessTest, OurRestartIsRepeatedOnceAfterT316AndEndsWithTheAcknowledgement) {
    Make(Q931Message::BasicRate, 0, 2);
    Rx(0, SetupFrom(1, 1, true));
    // An acknowledgement nobody asked for changes nothing.
    Rx(0, [](Q931Message& m) { m.BuildRestartAck(7, 0, false, nullptr); });
    EXPECT_EQ(Calls(), 1u);
    // One element per channel on basic rate (the message writes repeated
    // elements last added first).
    owner.Run([&] { sap->RestartChannel(1 << 1 | 1 << 2); });
    EXPECT_EQ(Sent(), V{"tei 0 Restart ref=0 ch=2!;1! restart=0"});
    // No new call while it runs.
    EXPECT_EQ(Outgoing("1"), nullptr);
    // T316 is two minutes. One millisecond short nothing is sent, then the same RESTART goes out
    // again.
    clock.Elapse(119999);
    EXPECT_EQ(Sent(), V{});
    clock.Elapse(1);
    EXPECT_EQ(Sent(), V{"tei 0 Restart ref=0 ch=2!;1! restart=0"});
    // The second expiry gives up without a third RESTART. State and counter have to return to
    // their start values, or no call or later restart could begin from a clean state.
    clock.Elapse(120000);
    EXPECT_EQ(Sent(), V{});
    owner.Run([&] {
        EXPECT_EQ(sap->globalState, Q931Sap::GlobalNull);
        EXPECT_EQ(sap->restartCount, 0);
    });
    // Acknowledged this time: the call on channel 1 goes.
    owner.Run([&] { sap->RestartChannel(1 << 1); });
    Sent();
    Rx(0, [](Q931Message& m) {
        // The acknowledgement names channel 1, as the RESTART did.
        m.BuildRestartAck(0, 1, true, nullptr);
    });
    EXPECT_EQ(Calls(), 0u);
    owner.Run([&] { EXPECT_EQ(sap->globalState, Q931Sap::GlobalNull); });
    // A full T316 later nothing is repeated, so the acknowledgement has stopped the timer.
    clock.Elapse(120000);
    EXPECT_EQ(Sent(), V{});
}

// A diversionInformation argument whose calling number holds the bytes
// given, its lengths as they come.
Bytes Diversion(const Bytes& digits) {
    // Built from the inside out, since each wrapper needs the length of what it holds. With four
    // digits the number element has length 9 and takes 11 octets, the next two lengths are 14 and
    // 16, the argument's is 26 and the component's 34. Lengths are single octets, so the digits
    // have to stay few enough to keep the outermost below 128.
    Bytes number = {0xA1, static_cast<uint8_t>(5 + digits.size()), 0x0A, 0x01, 0x02, 0x12,
                    static_cast<uint8_t>(digits.size())};
    number.insert(number.end(), digits.begin(), digits.end());
    Bytes screened = {0xA0, static_cast<uint8_t>(number.size() + 3)};
    screened.insert(screened.end(), number.begin(), number.end());
    screened.insert(screened.end(), {0x0A, 0x01, 0x01});
    Bytes calling = {0xA0, static_cast<uint8_t>(screened.size())};
    calling.insert(calling.end(), screened.begin(), screened.end());
    Bytes arg = {0x30, static_cast<uint8_t>(6 + calling.size() + 2), 0x0A, 0x01, 0x02, 0x0A, 0x01, 0x00};
    arg.insert(arg.end(), calling.begin(), calling.end());
    arg.insert(arg.end(), {0xA2, 0x00});
    Bytes facility = {0x91, 0xA1, static_cast<uint8_t>(6 + arg.size()), 0x02, 0x01, 0x05, 0x02, 0x01, 0x0C};
    facility.insert(facility.end(), arg.begin(), arg.end());
    return facility;
}

TEST_F(UserAccessTest, TheDummyReferenceFacilityTraceStaysWithinItsArgumentAndEscapesWhatItPrints) {
    Make(Q931Message::BasicRate, 0, 2);
    TestConsole().Clear();
    // The digits hold an escape character and a newline, which would reach the terminal or split
    // the log line if printed raw.
    Bytes facility = Diversion({'1', '2', 0x1B, '[', '3', '1', 'm', '\n'});
    Rx(0, [&](Q931Message& m) { m.BuildFacility(Q931Message::kDummyCallRef, facility.data(), static_cast<int>(facility.size())); });
    std::string log = TestConsole().Text();
    EXPECT_NE(log.find("DummyReceive - invokeId 5 opcode diversionInformation (12)"), std::string::npos) << log;
    EXPECT_NE(log.find("DummyReceive -     diversionReason = 2"), std::string::npos);
    EXPECT_NE(log.find("DummyReceive -     basicService = 0"), std::string::npos);
    EXPECT_NE(log.find("DummyReceive -     presentationAllowedAddress"), std::string::npos);
    // The two control characters come out as hex escapes, while the printable octets between them
    // stay as they are.
    EXPECT_NE(log.find("DummyReceive -       publicPartyNumber (national) 12\\x1b[31m\\x0a"), std::string::npos) << log;
    EXPECT_NE(log.find("DummyReceive -       screeningIndicator 1"), std::string::npos);
    EXPECT_NE(log.find("DummyReceive -     lastDivertingNr"), std::string::npos);
    // Looks through the whole log, not just the number's line, for a raw escape character.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(Sent(), V{});
    // An inner length claims more octets than its element holds: nothing is
    // read past it (the sanitizer watches) and the number is not printed.
    for (uint8_t tag : {uint8_t{0x12}, uint8_t{0xA1}}) {
        SCOPED_TRACE(tag);
        // Four digits keep the search below honest: six would make one of the outer length octets
        // 0x12, and that octet would be found before the tag.
        Bytes patched = Diversion({'1', '2', '3', '4'});
        // Starts at 9, where the argument begins, because the octets before it already contain an
        // 0xA1. The length after the first match becomes 64, more than the enclosing element
        // holds: for 0x12 that is the digits, for 0xA1 the number around them.
        for (size_t i = 9; i + 1 < patched.size(); ++i) {
            if (patched[i] == tag) {
                patched[i + 1] = 0x40;
                break;
            }
        }
        TestConsole().Clear();
        Rx(0, [&](Q931Message& m) {
            m.BuildFacility(Q931Message::kDummyCallRef, patched.data(), static_cast<int>(patched.size()));
        });
        // The enclosing address is still printed, which shows that the trace got as far as the
        // damaged element and stopped there.
        EXPECT_TRUE(TestConsole().Contains("DummyReceive -     presentationAllowedAddress"));
        EXPECT_FALSE(TestConsole().Contains("publicPartyNumber"));
    }
}

TEST_F(UserAccessTest, AComponentTooLongForAFacilityElementIsNotSent) {
    Make(Q931Message::BasicRate, 0, 2);
    Outgoing("500");
    Sent();
    // The element's length is one octet, so 255 is the most it can hold. A component with a
    // 300-octet argument is dropped whole, not cut short.
    owner.Run([&] {
        OSBuf* arg = OSBuf::Alloc(400);
        Bytes octets(300, 0x04);
        arg->PushData(octets.data(), static_cast<unsigned short>(octets.size()));
        clients[0]->Invoke(12, arg);
    });
    EXPECT_EQ(Sent(), V{});
    // 200 octets leave room for the component's own header. The message going out also shows that
    // the failed attempt did not upset the call.
    owner.Run([&] {
        OSBuf* arg = OSBuf::Alloc(400);
        Bytes octets(200, 0x04);
        arg->PushData(octets.data(), static_cast<unsigned short>(octets.size()));
        clients[0]->Invoke(12, arg);
    });
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(UserAccessTest, MessagesWaitWhileTheLinkIsDownTwentyAtMostAndGoWithTheTEI) {
    Make(Q931Message::BasicRate, 127, 2);  // a TEI to learn: nothing goes before
    TestConsole().Clear();
    // One more call than the queue holds. Each SETUP is held because no TEI is known yet.
    for (int i = 0; i < 21; ++i)
        Outgoing("500");
    EXPECT_EQ(Sent(), V{});
    EXPECT_TRUE(TestConsole().Contains("Block - tx queue too big, discarding frame"));
    owner.Run([&] {
        // Each of the 21 messages asks for the link, even the one that is then discarded.
        EXPECT_EQ(below->requests.size(), 21u);
        EXPECT_EQ(below->requests.back(), 127);
    });
    owner.Run([&] { Up(70); });
    V sent = Sent();
    ASSERT_EQ(sent.size(), 20u);
    // The held messages take the TEI that came up and leave oldest first; the first call's SETUP
    // is still there, so a full queue does not push out its oldest entry. The space after the 1
    // keeps references such as 10 from matching.
    EXPECT_EQ(sent[0].rfind("tei 70 Setup ref=1 ", 0), 0u) << sent[0];
    // The link goes: calls not yet active are cleared, and a received
    // message waits for the next link as well.
    owner.Run([&] { sap->DisconnectIndication(OSIO::ReasonClosed, 70); });
    EXPECT_EQ(Calls(), 0u);
    // Nothing is made of this SETUP yet: the count stays at 0 until the next link is up, and then
    // the message is handled as if it had just arrived.
    Rx(127, SetupFrom(9, 1, true));
    EXPECT_EQ(Calls(), 0u);
    owner.Run([&] { Up(71); });
    EXPECT_EQ(Calls(), 1u);
}

TEST_F(UserAccessTest, CallReferencesInUseArePassedOverAndWrapAfterTheMaximum) {
    Make(Q931Message::BasicRate, 0, 2);
    std::vector<Q931Call*> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(Outgoing("500"));
    owner.Run([&] {
        EXPECT_EQ(calls[0]->callRef, 1);
        EXPECT_EQ(calls[2]->callRef, 3);
        // Gives reference 2 back. Setting the counter to 1 then makes the search start among
        // references in use: 1 is passed over for 2, and the next call passes over 3 and gets 4.
        calls[1]->Free();
        sap->nextCallRef = 1;
    });
    Q931Call* again = Outgoing("500");
    Q931Call* next = Outgoing("500");
    owner.Run([&] {
        EXPECT_EQ(again->callRef, 2);
        EXPECT_EQ(next->callRef, 4);
        // 127 is the largest reference on basic rate. The call after it starts again at 1, finds 1
        // to 4 taken and gets 5.
        sap->nextCallRef = 127;
    });
    Q931Call* last = Outgoing("500");
    Q931Call* wrapped = Outgoing("500");
    owner.Run([&] {
        EXPECT_EQ(last->callRef, 127);
        EXPECT_EQ(wrapped->callRef, 5);
    });
}

TEST_F(UserAccessTest, ToneCommandsGoDownOnlyForAHeldChannelAndFreeHappensOnce) {
    Make(Q931Message::BasicRate, 0, 2);
    Rx(0, SetupFrom(1, 1, true));
    // An outgoing call has no channel before the far end names one, so the commands checked below
    // all belong to the incoming call on channel 1.
    Q931Call* own = Outgoing("500");
    Sent();
    EXPECT_EQ(Params(), (V{"led 1", "dtmf 1 start"}));
    owner.Run([&] {
        // The second Free() has to change nothing. As this call held no channel, neither of them
        // sends a tone or lamp command.
        own->Free();
        own->Free();
    });
    EXPECT_EQ(Params(), V{});
    Rx(0, [](Q931Message& m) { m.BuildRelease(1); });
    EXPECT_EQ(Sent(), V{"tei 0 ReleaseComp ref=8001"});
    // Giving up the channel stops its tones and detection first. The lamp goes off last, as no
    // other channel is in use.
    EXPECT_EQ(Params(), (V{"dtmf 1 ringstop", "dtmf 1 stop", "led 0"}));
    EXPECT_EQ(Events(listener->Last()), (V{"setup", "release", "deleted"}));
    // The client outlives its call, so the call has to clear the client's pointer when it is
    // deleted.
    owner.Run([&] { EXPECT_EQ(listener->Last()->Call(), nullptr); });
    // Digits detected on a channel reach the active call on it only.
    Rx(0, SetupFrom(2, 2, true));
    owner.Run([&] {
        // The call on channel 2 has only been presented, so its client sees the setup and no
        // digits. The access still logs them, with the escape character made readable.
        IsdnDtmf digits(2, "5\x1b");
        sap->Service(&digits);
    });
    EXPECT_EQ(Events(listener->Last()), V{"setup"});
    EXPECT_TRUE(TestConsole().Contains("Service - DTMF Digits '5\\x1b' from slot 2"));
}

TEST_F(UserAccessTest, BindingLetsGoOfTheFormerPartnersOfBothSides) {
    Make(Q931Message::BasicRate, 0, 2);
    Q931Call* first = Outgoing("500");
    Q931Call* second = Outgoing("600");
    owner.Run([&] {
        RecordingClient& a = *clients[0];
        RecordingClient& b = *clients[1];
        // b takes a's call: a is left without one, b's old call without a client.
        b.Bind(first);
        EXPECT_EQ(a.Call(), nullptr);
        EXPECT_EQ(first->GetClient(), &b);
        EXPECT_EQ(second->GetClient(), nullptr);
        // Both are free at this point, so this simply pairs them; unbinding b then has to leave
        // that new pair alone.
        a.Bind(second);
        b.Unbind();
        EXPECT_EQ(first->GetClient(), nullptr);
        EXPECT_EQ(second->GetClient(), &a);
    });
}

TEST_F(UserAccessTest, TheMessageTraceNamesDirectionReferenceAndType) {
    Make(Q931Message::BasicRate, 0, 2);
    owner.Run([&] { sap->trace = true; });
    TestConsole().Clear();
    Outgoing("500");
    // The reference carries the flag because the call is ours, and the trace shows that as dest,
    // where our own SETUP shows orig.
    Rx(0, [](Q931Message& m) { m.BuildCallProceeding(1 | Q931Message::kCallRefFlag, nullptr, 1); });
    // Ends right after the length of the call reference. With the trace on, input that cannot be
    // decoded still leaves a line.
    RxBytes({0, 0x08, 0x09});
    std::string log = TestConsole().Text();
    EXPECT_NE(log.find("Q931: Tx access ref=orig:1 Setup"), std::string::npos) << log;
    EXPECT_NE(log.find("Q931: Rx access ref=dest:1 CallProceeding"), std::string::npos) << log;
    EXPECT_NE(log.find("TraceMessage - decode error"), std::string::npos) << log;
}

TEST_F(UserAccessTest, AnAccessDeletedWithCallsLiveAndFreedLeavesNothingBehind) {
    Make(Q931Message::BasicRate, 0, 2);
    Rx(0, SetupFrom(1, 1, true));
    Q931Call* own = Outgoing("500");
    Outgoing("600");
    owner.Run([&] {
        // The call is then in two hands, its own pending trigger and the access being deleted, and
        // must be deleted once.
        own->Free();  // waits for its delete trigger
        sap.reset();
    });
    // Live calls in both directions tell their clients that they are gone, so no client keeps a
    // pointer into the deleted access.
    EXPECT_EQ(Events(listener->Last()), (V{"setup", "deleted"}));
    EXPECT_EQ(Events(clients[1].get()), V{"deleted"});
    // Gives a trigger or timer left behind the chance to run, which would then touch a deleted
    // call or access.
    clock.Elapse(1);
}

}  // namespace
