// H.225.0 call-signalling messages: what each builder puts into the
// Q.931 frame and the user information, read back through our decoder;
// the refusals and cuts that keep a message encodable; fast start,
// tunnelled H.245 and service PDUs riding in a message; the release
// reason; coding failures in both directions; and traces that never show
// a login code.

#include "h323/APDU.h"
#include "h323/BearerCapability.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MakerIdentity.h"
#include "h323/ServiceArg.h"
#include "h323/tables/H225_module.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSBuf.h"
#include "tests/h323/AsnFixture.h"
#include "tests/h323/LentBuffer.h"
#include "tests/h323/LoginCode.h"
#include "tests/h323/Q931Bytes.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The two identifiers differ in their first two bytes, so a builder that put one in the place of
// the other would fail the comparison.
const unsigned char kCallId[16] = {0xCA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kConferenceId[16] = {0xC0, 0xF0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr unsigned long kRemote = 0xC0000202;  // 192.0.2.2
constexpr unsigned long kLocal = 0xC0000201;

// The component of a value by the name the module gives it.
Asn& Of(const Asn& value, const char* name) { return value.Get(IndexOf(value, name)); }

// A value without bytes gives an empty vector, so a missing component shows up as a failed
// comparison and not as a read through a null pointer.
std::vector<uint8_t> BytesOf(const Asn& value) {
    const unsigned char* p = value.Bytes();
    return p != nullptr ? std::vector<uint8_t>(p, p + value.Length()) : std::vector<uint8_t>();
}

// Taking the array by reference fixes its length at 16 at compile time; a plain pointer would lose
// that check.
std::vector<uint8_t> Guid(const unsigned char (&id)[16]) { return std::vector<uint8_t>(id, id + 16); }

// Starts from a message without a type, so the type seen later can only come from the decoded
// bytes. A decoding failure is reported here but the message is still returned, and the caller's
// own checks go on.
std::unique_ptr<H323Message> Received(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<H323Message> message(H323Message::Alloc(Q931Message::NoType));
    EXPECT_EQ(DecodeQ931(*message, bytes), 0);
    return message;
}

// Our own message, encoded and decoded again.
std::unique_ptr<H323Message> RoundTrip(H323Message& message) { return Received(EncodeQ931(message)); }

Asn& BuildDefaultSetup(H323Message& m, const wchar_t* callingId, const char* callingDigits, const wchar_t* calledId,
                       const char* calledDigits) {
    // The leading true asks for H.245 tunnelling. The result is the Setup body, which tests as
    // false when the digits of either party were refused.
    return m.BuildSetup(true, 0x21, BearerCapability::SpeechAlaw(), kRemote, 1720, kLocal, 40000, kConferenceId,
                        H323Message::create, kCallId, callingId, callingDigits, 0, calledId, calledDigits, nullptr);
}

// ---- the builders -------------------------------------------------------------------

struct BuilderCase {
    const char* name;
    std::function<void(H323Message&)> build;
    // The Q.931 message type and the user information body are separate choices that have to
    // agree, so each row states both.
    int type;
    int body;
    std::vector<const char*> components;  // set besides protocolIdentifier and callIdentifier
};

// The call reference 0x8021 is 0x21 (33) with the top bit set, the Q.931 flag that marks a message
// sent towards the side that chose the reference. These rows pass false for tunnelling so that the
// flag's effect can be told from the true used elsewhere.
const BuilderCase kBuilders[] = {
    {"setup acknowledge", [](H323Message& m) { m.BuildSetupAck(false, 0x8021, kCallId); }, Q931Message::SetupAck,
     H323Message::setupAcknowledgeBody, {}},
    {"call proceeding", [](H323Message& m) { m.BuildCallProceeding(false, 0x8021, kCallId); },
     Q931Message::CallProceeding, H323Message::callProceedingBody,
     {"destinationInfo", "multipleCalls", "maintainConnection"}},
    {"alerting", [](H323Message& m) { m.BuildAlerting(false, 0x8021, kCallId); }, Q931Message::Alerting,
     H323Message::alertingBody, {"destinationInfo", "multipleCalls", "maintainConnection"}},
    {"connect", [](H323Message& m) { m.BuildConnect(false, 0x8021, kCallId, kConferenceId, L"Front desk"); },
     Q931Message::Connect, H323Message::connectBody,
     {"destinationInfo", "conferenceID", "multipleCalls", "maintainConnection"}},
    {"release complete", [](H323Message& m) { m.BuildReleaseComp(false, 0x8021, kCallId); },
     Q931Message::ReleaseComp, H323Message::releaseCompleteBody, {}},
    {"information", [](H323Message& m) { m.BuildInformation(false, 0x8021, kCallId, "123#"); },
     Q931Message::Information, H323Message::informationBody, {}},
    {"facility", [](H323Message& m) { m.BuildFacility(false, 0x8021, kCallId, H323Message::startH245); },
     Q931Message::Facility, H323Message::facilityBody, {"reason", "multipleCalls", "maintainConnection"}},
    {"progress", [](H323Message& m) { m.BuildProgress(false, 0x8021, kCallId, "Early media"); },
     Q931Message::Progress, H323Message::progressBody, {"destinationInfo", "multipleCalls", "maintainConnection"}},
};

TEST(H323MessageTest, EachBuilderMakesItsQ931TypeAndUserInformation) {
    for (const BuilderCase& c : kBuilders) {
        SCOPED_TRACE(c.name);
        H323Message message(Q931Message::NoType);
        c.build(message);
        std::unique_ptr<H323Message> got = RoundTrip(message);
        EXPECT_EQ(got->type, c.type);
        EXPECT_EQ(got->callRef, 0x8021);
        EXPECT_EQ(got->GetKind(), CallMessage::KindH225);
        EXPECT_FALSE(Of(got->GetUI()[0], "h245Tunneling").Flag());
        const Asn& body = got->Body();
        // Asserted because the component names looked up below belong to this body; with another
        // alternative they could not be found.
        ASSERT_EQ(body.Tag(), c.body);
        EXPECT_STREQ(Of(body, "protocolIdentifier").Text(), "0.0.8.2250.0.6");
        EXPECT_EQ(BytesOf(Of(body, "callIdentifier")[0]), Guid(kCallId));
        for (const char* component : c.components)
            EXPECT_TRUE(Of(body, component)) << component;
        // Nothing else: the components set and the protocol identifier and call identifier.
        EXPECT_EQ(body.Count(), static_cast<int>(c.components.size()) + 2);
    }
}

TEST(H323MessageTest, AnswersCarryWhatTheQ931PartAsksFor) {
    H323Message connect(Q931Message::NoType);
    connect.BuildConnect(true, 0x8021, kCallId, nullptr, L"Front desk");
    std::unique_ptr<H323Message> got = RoundTrip(connect);
    EXPECT_EQ(BytesOf(got->Get(Q931Message::DisplayIE)), std::vector<uint8_t>({'F', 'r', 'o', 'n', 't', ' ', 'd', 'e', 's', 'k'}));
    // The conference identifier is still sent when the caller passes null, so the decoded field
    // has sixteen zero bytes and is not absent.
    EXPECT_EQ(BytesOf(Of(got->Body(), "conferenceID")), std::vector<uint8_t>(16, 0)) << "no conference: zeros";
    EXPECT_TRUE(Of(got->GetUI()[0], "h245Tunneling").Flag());

    H323Message information(Q931Message::NoType);
    information.BuildInformation(true, 0x21, nullptr, "45");
    got = RoundTrip(information);
    // The digits go into the Called Party Number element: 80 is the type and plan octet with its
    // extension bit set, followed by the ASCII codes 34 and 35 of 4 and 5.
    EXPECT_EQ(Hex(BytesOf(got->Get(Q931Message::CalledPartyNumberIE))), "80 34 35");
    EXPECT_FALSE(Of(got->Body(), "callIdentifier")) << "no callId, no callIdentifier";

    H323Message release(Q931Message::NoType);
    release.BuildReleaseComp(true, 0x21, kCallId);
    // A Release Complete starts without a Cause; adding one is the job of AddReason.
    EXPECT_FALSE(release.Contains(Q931Message::CauseIE));
}

TEST(H323MessageTest, EndpointTypeDescribesThisEndpoint) {
    // endpointInfo is static and shared by the messages of the whole program. It is put back right
    // after the build, before the checks, so that neither a failed check nor a later test sees the
    // changed values.
    H323Message::EndpointInfo saved = H323Message::endpointInfo;
    H323Message::endpointInfo.kind = H323Message::EndpointInfo::kGatekeeper | H323Message::EndpointInfo::kMC;
    H323Message::endpointInfo.productId = std::string(300, 'p');
    H323Message::endpointInfo.versionId.clear();
    std::unique_ptr<Asn> endpoint(H323Message::BuildEndpointType());
    H323Message::endpointInfo = saved;

    EXPECT_TRUE(Of(*endpoint, "gatekeeper"));
    EXPECT_FALSE(Of(*endpoint, "gateway"));
    EXPECT_FALSE(Of(*endpoint, "mcu"));
    // The terminal component is present although the kind set above names just the gatekeeper and
    // the MC.
    EXPECT_TRUE(Of(*endpoint, "terminal"));
    EXPECT_TRUE(Of(*endpoint, "mc").Flag());
    EXPECT_FALSE(Of(*endpoint, "undefinedNode").Flag());
    const Asn& vendor = Of(*endpoint, "vendor");
    EXPECT_EQ(Of(Of(vendor, "vendor"), "t35CountryCode").Number(), 180);
    EXPECT_EQ(Of(Of(vendor, "vendor"), "t35Extension").Number(), 0);
    EXPECT_EQ(Of(Of(vendor, "vendor"), "manufacturerCode").Number(), MakerIdentity::ManufacturerCode());
    EXPECT_EQ(Of(vendor, "productId").Length(), 256) << "cut to what productId holds";
    EXPECT_FALSE(Of(vendor, "versionId")) << "an empty text is left out";
    std::string error;
    // Looking at components does not show whether the value can be sent. Encoding does: it would
    // fail on a missing mandatory part or a text beyond its size limit.
    EXPECT_FALSE(EncodeBytes(*endpoint, &error).empty()) << error;
}

// ---- the Setup ----------------------------------------------------------------------

TEST(H323MessageTest, SetupCarriesBothPartiesAddressesAndTheCall) {
    H323Message setup(Q931Message::NoType);
    // Goal, presentation and remote extension are given other values than the shared helper uses,
    // so that a builder with fixed values would fail here.
    ASSERT_TRUE(setup.BuildSetup(false, 0x21, BearerCapability::SpeechUlaw(), kRemote, 1720, kLocal, 40000,
                                 kConferenceId, H323Message::invite, kCallId, L"Desk", "+4930123",
                                 H323Message::presentationRestricted, L"Front", "201", L"Ext 5"));
    std::unique_ptr<H323Message> got = RoundTrip(setup);
    ASSERT_EQ(got->type, Q931Message::Setup);

    // The Q.931 part: the whole number, plus sign included; the caller's name as display.
    EXPECT_EQ(Hex(BytesOf(got->Get(Q931Message::BearerCapabilityIE))), "80 90 A2");
    // The first octet, 00, has its extension bit clear, so a second one follows: A0 is the
    // extension bit plus 01 in the presentation bits, which means restricted. The text comes next,
    // starting with 2B for the plus sign.
    EXPECT_EQ(Hex(BytesOf(got->Get(Q931Message::CallingPartyNumberIE))), "00 A0 2B 34 39 33 30 31 32 33");
    EXPECT_EQ(Hex(BytesOf(got->Get(Q931Message::CalledPartyNumberIE))), "80 32 30 31");
    EXPECT_EQ(Hex(BytesOf(got->Get(Q931Message::DisplayIE))), "44 65 73 6B");

    const Asn& body = got->Body();
    const Asn& source = Of(body, "sourceAddress");
    ASSERT_EQ(source.Count(), 2);
    EXPECT_EQ(source[0u].Choice(), 1);
    EXPECT_STREQ(source[0u][1].WideText(), L"Desk");
    // The path goes to the second alias, its partyNumber alternative (5) and then the first
    // alternative inside that. The plus sign is not kept as a digit there: it turns into the type
    // internationalNumber and 4930123 remains.
    const Asn& e164 = source[1u][5][0];
    ASSERT_EQ(source[1u].Choice(), 5) << "a number with a plus sign is a partyNumber";
    EXPECT_EQ(Of(e164, "publicTypeOfNumber").Choice(), 1) << "internationalNumber";
    EXPECT_STREQ(Of(e164, "publicNumberDigits").Text(), "4930123");
    const Asn& destination = Of(body, "destinationAddress");
    ASSERT_EQ(destination.Count(), 2);
    EXPECT_STREQ(destination[0u][1].WideText(), L"Front");
    EXPECT_STREQ(destination[1u][0].Text(), "201") << "other numbers are dialedDigits";
    EXPECT_STREQ(Of(body, "remoteExtensionAddress")[1].WideText(), L"Ext 5");

    const Asn& remote = Of(body, "destCallSignalAddress")[0];
    // The address is passed as a host integer and has to arrive most significant byte first, so
    // 0xC0000202 becomes C0 00 02 02.
    EXPECT_EQ(Hex(BytesOf(remote[0])), "C0 00 02 02");
    EXPECT_EQ(remote[1].Number(), 1720);
    const Asn& local = Of(body, "sourceCallSignalAddress")[0];
    EXPECT_EQ(Hex(BytesOf(local[0])), "C0 00 02 01");
    EXPECT_EQ(local[1].Number(), 40000);

    EXPECT_TRUE(Of(body, "sourceInfo"));
    EXPECT_EQ(BytesOf(Of(body, "conferenceID")), Guid(kConferenceId));
    EXPECT_EQ(Of(body, "conferenceGoal").Choice(), H323Message::invite);
    EXPECT_EQ(Of(body, "callType").Choice(), 0) << "pointToPoint";
    EXPECT_EQ(BytesOf(Of(body, "callIdentifier")[0]), Guid(kCallId));
    EXPECT_FALSE(Of(body, "activeMC").Flag());
    EXPECT_FALSE(Of(body, "mediaWaitForConnect").Flag());
    EXPECT_TRUE(Of(body, "canOverlapSend").Flag());
    EXPECT_FALSE(Of(body, "multipleCalls").Flag());
    EXPECT_FALSE(Of(body, "maintainConnection").Flag());
    EXPECT_EQ(Of(body, "presentationIndicator").Choice(), H323Message::presentationRestricted);
}

TEST(H323MessageTest, SetupWithoutNamesOrNumbersLeavesTheirElementsOut) {
    H323Message setup(Q931Message::NoType);
    // Null and empty text are mixed on purpose: the calling name and called digits are null, the
    // calling digits and called name are empty, and both forms must leave the element out.
    ASSERT_TRUE(BuildDefaultSetup(setup, nullptr, "", L"", nullptr));
    std::unique_ptr<H323Message> got = RoundTrip(setup);
    EXPECT_FALSE(Of(got->Body(), "sourceAddress"));
    EXPECT_FALSE(Of(got->Body(), "destinationAddress"));
    EXPECT_FALSE(Of(got->Body(), "remoteExtensionAddress"));
    EXPECT_FALSE(got->Contains(Q931Message::CallingPartyNumberIE));
    EXPECT_FALSE(got->Contains(Q931Message::CalledPartyNumberIE));
    EXPECT_FALSE(got->Contains(Q931Message::DisplayIE));

    // A name alone gives the h323-ID alone.
    H323Message named(Q931Message::NoType);
    ASSERT_TRUE(BuildDefaultSetup(named, nullptr, nullptr, L"Front", nullptr));
    EXPECT_EQ(Of(RoundTrip(named)->Body(), "destinationAddress").Count(), 1);
}

struct DigitsCase {
    std::string digits;
    bool accepted;
};

// Accepted are digits, star, hash and comma, up to 128 of them, with one optional plus in front
// that does not count. So a plus and 128 digits pass, 129 digits do not, and neither does a plus
// alone or one further in.
TEST(H323MessageTest, SetupRefusesDigitsNoAliasCanCarry) {
    const std::string longest(128, '9');
    const DigitsCase cases[] = {
        {"*#,0123456789", true}, {"+491", true}, {longest, true}, {"+" + longest, true},  // the plus is no digit
        {"12a", false},          {"+", false},   {"+49-1", false}, {"1 2", false},
        {"4+9", false},          {longest + "9", false}, {"\xE9", false},
    };
    for (const DigitsCase& c : cases) {
        for (bool calling : {true, false}) {
            SCOPED_TRACE(c.digits + (calling ? " calling" : " called"));
            const char* digits = c.digits.c_str();
            H323Message setup(Q931Message::NoType);
            // The other party gets the valid 201, so a refusal can be caused solely by the digits
            // under test, first as calling and then as called number.
            Asn& body = BuildDefaultSetup(setup, nullptr, calling ? digits : "201", nullptr, calling ? "201" : digits);
            if (c.accepted) {
                EXPECT_TRUE(body);
                // Acceptance is worth something only if the result encodes, so the digits must
                // also fit the alphabet and size limit of the ASN.1 type.
                EXPECT_FALSE(EncodeQ931(setup).empty());
                continue;
            }
            EXPECT_FALSE(body);
            ASSERT_NE(setup.GetLastError(), nullptr);
            // The error text has to quote the refused digits, which lets a log reader see which
            // number was wrong.
            EXPECT_NE(std::string(setup.GetLastError()).find(c.digits), std::string::npos);
            // The digits must be checked before the message is touched. A refusal halfway would
            // leave a type, elements or user information behind that could still be sent.
            EXPECT_EQ(setup.type, Q931Message::NoType) << "nothing is built";
            EXPECT_EQ(setup.Count(), 0);
            EXPECT_FALSE(setup.GetUI());
        }
    }
}

TEST(H323MessageTest, LongNamesAndDisplaysAreCutToWhatTheirElementsHold) {
    // 300 characters exceed both limits at work here: 256 characters for an h323-ID and 255 octets
    // for a Display, whose length field is a single octet.
    const std::wstring name(300, L'N');
    H323Message setup(Q931Message::NoType);
    ASSERT_TRUE(setup.BuildSetup(true, 1, BearerCapability::SpeechAlaw(), kRemote, 1720, kLocal, 40000, kConferenceId,
                                 H323Message::create, kCallId, name.c_str(), "1", 0, name.c_str(), "2",
                                 name.c_str()));
    // Three names of 256 characters need more room than a pool buffer has.
    OSBuf* buf = LendBuffer();
    ASSERT_GT(setup.SysToNet(buf), 0) << setup.GetLastError();
    std::unique_ptr<H323Message> got(H323Message::Alloc(Q931Message::NoType));
    EXPECT_EQ(got->NetToSys(buf), 0);
    buf->Free();
    // The length of a name is counted in characters here, not octets, while that of the Display
    // below is in octets.
    EXPECT_EQ(Of(got->Body(), "sourceAddress")[0u][1].Length(), 256);
    EXPECT_EQ(Of(got->Body(), "destinationAddress")[0u][1].Length(), 256);
    EXPECT_EQ(Of(got->Body(), "remoteExtensionAddress")[1].Length(), 256);
    EXPECT_EQ(got->Get(Q931Message::DisplayIE).Length(), 255);

    H323Message connect(Q931Message::NoType);
    connect.BuildConnect(true, 1, kCallId, kConferenceId, name.c_str());
    EXPECT_EQ(RoundTrip(connect)->Get(Q931Message::DisplayIE).Length(), 255);

    const std::string text(300, 'd');
    H323Message progress(Q931Message::NoType);
    progress.BuildProgress(true, 1, kCallId, text.c_str());
    EXPECT_EQ(RoundTrip(progress)->Get(Q931Message::DisplayIE).Length(), 255);
}

// ---- facility --------------------------------------------------------------------------

TEST(H323MessageTest, FacilityWithoutCallIdIsTheEmptyBodyWithTunnelling) {
    H323Message facility(Q931Message::NoType);
    // Without a call identifier the requested reason has no place to go, because the empty body is
    // a NULL without components. The false for tunnelling is overridden too, as the checks below
    // show.
    Asn& body = facility.BuildFacility(false, 0x21, nullptr, H323Message::startH245);
    EXPECT_EQ(body.Tag(), H323Message::emptyBody);
    std::unique_ptr<H323Message> got = RoundTrip(facility);
    EXPECT_EQ(got->type, Q931Message::Facility);
    EXPECT_FALSE(got->Contains(Q931Message::FacilityIE));
    EXPECT_EQ(got->Body().Tag(), H323Message::emptyBody);
    EXPECT_EQ(got->Body().Kind(), ASN_NULL);
    EXPECT_TRUE(Of(got->GetUI()[0], "h245Tunneling").Flag()) << "tunnelling whatever was passed";

    H323Message withCall(Q931Message::NoType);
    withCall.BuildFacility(false, 0x21, kCallId, H323Message::transportedInformation);
    got = RoundTrip(withCall);
    EXPECT_EQ(Of(got->Body(), "reason").Choice(), H323Message::transportedInformation);
    // With a call identifier the tunnelling argument counts again, so the false passed in comes
    // back as false.
    EXPECT_FALSE(Of(got->GetUI()[0], "h245Tunneling").Flag());
}

// ---- fast start and tunnelled H.245 -------------------------------------------------------

TEST(H323MessageTest, FastStartTagsFollowTheModule) {
    // Indexed by the number of the body alternative; the value is the position of fastStart among
    // that body's components, or -1 where fast start is not supported. Setup, at 0, has it at
    // position 19.
    const int expected[] = {19, 7, 8, 7, -1, -1, -1, 7, -1, -1, -1, -1, -1};
    for (int choice = 0; choice < 13; ++choice) {
        EXPECT_EQ(H323Message::FastStartTag(choice), expected[choice]) << choice;
        int tag = H323Message::FastStartTag(choice);
        if (tag < 0)
            continue;
        // The component is the body's fastStart list.
        H323Message message(Q931Message::NoType);
        // The table above is itself checked against the ASN.1 module: the body's first field plus
        // the tag must lead to a field named fastStart. If the module changes, a number that no
        // longer fits is noticed here.
        EXPECT_STREQ(H225_module.Field(message.BuildMessage(choice, true).TypeRecord()->firstField + tag)->name,
                     "fastStart");
    }
    // Numbers just outside the thirteen alternatives give -1 and must not index past the table.
    EXPECT_EQ(H323Message::FastStartTag(-1), -1);
    EXPECT_EQ(H323Message::FastStartTag(13), -1);
}

struct FastStartCase {
    const char* name;
    std::function<void(H323Message&)> build;
    // Whether AddFastStart is to succeed for this message; where it is false, the message must
    // also stay as it was.
    bool carries;
};

// The last row calls the builder of the Q.931 base class directly, which creates no user
// information, so AddFastStart has no body to look into.
const FastStartCase kFastStarts[] = {
    {"setup", [](H323Message& m) { BuildDefaultSetup(m, L"Desk", "200", nullptr, "201"); }, true},
    {"call proceeding", [](H323Message& m) { m.BuildCallProceeding(true, 0x8021, kCallId); }, true},
    {"connect", [](H323Message& m) { m.BuildConnect(true, 0x8021, kCallId, kConferenceId, nullptr); }, true},
    {"alerting", [](H323Message& m) { m.BuildAlerting(true, 0x8021, kCallId); }, true},
    {"progress", [](H323Message& m) { m.BuildProgress(true, 0x8021, kCallId, nullptr); }, true},
    {"release complete", [](H323Message& m) { m.BuildReleaseComp(true, 0x8021, kCallId); }, false},
    {"setup acknowledge", [](H323Message& m) { m.BuildSetupAck(true, 0x8021, kCallId); }, false},
    {"facility", [](H323Message& m) { m.BuildFacility(true, 0x8021, kCallId, H323Message::startH245); }, false},
    {"no user information", [](H323Message& m) { m.Q931Message::BuildReleaseComp(0x21); }, false},
};

TEST(H323MessageTest, FastStartElementsRideInTheBodiesThatHaveThem) {
    const std::vector<uint8_t> first = {0x00, 0x00, 0x01};
    const std::vector<uint8_t> second = {0x40, 0x01};
    for (const FastStartCase& c : kFastStarts) {
        SCOPED_TRACE(c.name);
        H323Message message(Q931Message::NoType);
        c.build(message);
        // Encoded before the attempt, so that a refused element can be shown to leave not a single
        // octet changed. This works because encoding a message twice gives the same bytes.
        std::vector<uint8_t> before = EncodeQ931(message);
        // The elements are treated as opaque octets, which is why three and two arbitrary bytes
        // will do. Their different lengths and contents let the checks below prove that order and
        // boundaries survive.
        EXPECT_EQ(message.AddFastStart(first.data(), 3), c.carries);
        EXPECT_EQ(message.AddFastStart(second.data(), 2), c.carries);
        if (!c.carries) {
            EXPECT_FALSE(message.GetFastStart());
            EXPECT_EQ(EncodeQ931(message), before) << "nothing changes";
            continue;
        }
        std::unique_ptr<H323Message> got = RoundTrip(message);
        const Asn& list = got->GetFastStart();
        ASSERT_EQ(list.Count(), 2);
        EXPECT_EQ(BytesOf(list[0u]), first);
        EXPECT_EQ(BytesOf(list[1u]), second);
    }
}

TEST(H323MessageTest, TunnelledH245AndTheH245AddressGoWhereTheyBelong) {
    const std::vector<uint8_t> tcs = {0x02, 0x70, 0x01};
    H323Message alerting(Q931Message::NoType);
    // Tunnelled H.245 lives in the user information, so it is refused until a builder has created
    // that.
    EXPECT_FALSE(alerting.AddH245Control(tcs.data(), 3)) << "no user information yet";
    alerting.BuildAlerting(true, 0x8021, kCallId);
    std::vector<uint8_t> before = EncodeQ931(alerting);
    // The result is true although nothing is stored: a caller may offer the address to whatever
    // message it is building and does not have to test the type first.
    EXPECT_TRUE(alerting.AddH245Address(kLocal, 40001));
    EXPECT_EQ(EncodeQ931(alerting), before) << "only a Connect carries the H.245 address";
    EXPECT_TRUE(alerting.AddH245Control(tcs.data(), 3));
    // The same bytes with a shorter length make a second entry, which shows that the list grows
    // and that the length argument is respected.
    EXPECT_TRUE(alerting.AddH245Control(tcs.data(), 2));
    std::unique_ptr<H323Message> got = RoundTrip(alerting);
    const Asn& control = Of(got->GetUI()[0], "h245Control");
    ASSERT_EQ(control.Count(), 2);
    EXPECT_EQ(BytesOf(control[0u]), tcs);
    EXPECT_EQ(control[1u].Length(), 2);

    H323Message connect(Q931Message::NoType);
    connect.BuildConnect(false, 0x8021, kCallId, kConferenceId, nullptr);
    EXPECT_TRUE(connect.AddH245Address(kRemote, 1));
    EXPECT_TRUE(connect.AddH245Address(kLocal, 40001));
    got = RoundTrip(connect);
    const Asn& address = Of(got->Body(), "h245Address");
    EXPECT_EQ(address.Count(), 1) << "the last address replaces the first";
    EXPECT_EQ(Hex(BytesOf(address[0][0])), "C0 00 02 01");
    EXPECT_EQ(address[0][1].Number(), 40001);
}

// ---- the release reason ---------------------------------------------------------------------

TEST(H323MessageTest, AddReasonSetsTheBodysReasonAndAlwaysACause) {
    H323Message release(Q931Message::NoType);
    release.BuildReleaseComp(true, 0x21, kCallId);
    // The reason goes out twice, as an alternative in the body and as a Cause element. Cause 16 is
    // 0x10, and with the extension bit it is sent as 90.
    release.AddReason(H323Reason(H323Reason::destinationRejection), nullptr);
    std::unique_ptr<H323Message> got = RoundTrip(release);
    EXPECT_EQ(Of(got->Body(), "reason").Choice(), 3) << "destinationRejection";
    EXPECT_EQ(Hex(BytesOf(got->Get(Q931Message::CauseIE))), "80 90") << "location 0, cause 16";
    // Reading back gives the more exact body reason, not the cause 16 that stands beside it.
    EXPECT_EQ(got->GetReason().GetReason(), H323Reason::destinationRejection);

    // A Q.931 cause is a Cause element alone, on any message.
    for (bool releaseComplete : {true, false}) {
        H323Message message(Q931Message::NoType);
        if (releaseComplete)
            message.BuildReleaseComp(true, 0x21, kCallId);
        else
            message.BuildAlerting(true, 0x8021, kCallId);
        // Values such as 17 are plain Q.931 causes, so the body gets no reason even on a Release
        // Complete. 17 is 0x11, sent as 91, and with no body reason present GetReason falls back
        // to it.
        message.AddReason(H323Reason(17), nullptr);
        got = RoundTrip(message);
        EXPECT_FALSE(Of(got->Body(), "reason"));
        EXPECT_EQ(Hex(BytesOf(got->Get(Q931Message::CauseIE))), "80 91");
        EXPECT_EQ(got->GetReason().GetReason(), 17);
    }

    // A release-complete reason on another message is its cause.
    H323Message alerting(Q931Message::NoType);
    alerting.BuildAlerting(true, 0x8021, kCallId);
    // An Alerting has no reason component, so adaptiveBusy is reduced to its cause, 41: 0x29 plus
    // the extension bit gives A9. The receiver then sees 41 and can no longer tell the original
    // reason.
    alerting.AddReason(H323Reason(H323Reason::adaptiveBusy), nullptr);
    EXPECT_EQ(Hex(BytesOf(RoundTrip(alerting)->Get(Q931Message::CauseIE))), "80 A9");
    EXPECT_EQ(RoundTrip(alerting)->GetReason().GetReason(), 41);
}

TEST(H323MessageTest, NonStandardReasonCarriesTheBuffersBytes) {
    const unsigned char data[] = {1, 2, 3};
    H323Message release(Q931Message::NoType);
    release.BuildReleaseComp(true, 0x21, kCallId);
    // The buffer is handed over with the call; the test keeps no pointer to it and does not free
    // it.
    release.AddReason(H323Reason(H323Reason::nonStandardReason), OSBuf::Alloc(data, 3));
    std::unique_ptr<H323Message> got = RoundTrip(release);
    // Alternative 17 is nonStandardReason. It holds an identifier, taken here in its second form
    // with country and manufacturer codes, and the buffer's bytes as data.
    const Asn& parameter = Of(got->Body(), "reason")[17];
    ASSERT_TRUE(parameter);
    const Asn& h221 = Of(parameter, "nonStandardIdentifier")[1];
    EXPECT_EQ(Of(h221, "t35CountryCode").Number(), 180);
    EXPECT_EQ(Of(h221, "manufacturerCode").Number(), MakerIdentity::ManufacturerCode());
    EXPECT_EQ(Hex(BytesOf(Of(parameter, "data"))), "01 02 03");
    EXPECT_EQ(got->GetReason().GetReason(), H323Reason::nonStandardReason);
}

TEST(H323MessageTest, ReasonsWhoseAlternativeHoldsMoreGoOutAsTheirCause) {
    // These reasons need content that AddReason has no value for, so it logs the number and leaves
    // the body without a reason. The braces turn the enumerators into int, as the list needs a
    // single element type.
    for (int reason : {int{H323Reason::replaceWithConferenceInvite}, int{H323Reason::securityError}, 1030}) {
        SCOPED_TRACE(reason);
        // The console is shared and keeps its text, so it is emptied for each reason; otherwise a
        // line from an earlier round or test could be taken for this one.
        TestConsole().Clear();
        H323Message release(Q931Message::NoType);
        release.BuildReleaseComp(true, 0x21, kCallId);
        H323Reason why(reason);
        release.AddReason(why, nullptr);
        EXPECT_TRUE(TestConsole().Contains("H323Message::AddReason - reason " + std::to_string(reason)));
        std::unique_ptr<H323Message> got = RoundTrip(release);
        EXPECT_FALSE(Of(got->Body(), "reason"));
        // The comparison goes through the cause because that is what survives the trip; the reason
        // number itself is lost.
        EXPECT_EQ(got->GetReason().GetCause(), why.GetCause());
    }
}

TEST(H323MessageTest, GetReasonWithoutReasonOrCauseIsZero) {
    H323Message release(Q931Message::NoType);
    release.BuildReleaseComp(true, 0x21, kCallId);
    H323Reason reason = RoundTrip(release)->GetReason();
    // Zero means that nothing was stated, so callers can tell it from a cause such as 16 for
    // normal clearing.
    EXPECT_EQ(reason.GetReason(), 0);
    EXPECT_EQ(reason.location, Q931Cause::User);
}

// ---- coding ----------------------------------------------------------------------------------

TEST(H323MessageTest, TheUserUserElementHasATwoOctetLength) {
    // 400 octets do not fit a one-octet length, so the element forces the upper length octet to be
    // in use.
    const std::vector<uint8_t> element(400, 0xAB);
    H323Message setup(Q931Message::NoType);
    BuildDefaultSetup(setup, L"Desk", "200", nullptr, "201");
    setup.AddFastStart(element.data(), static_cast<int>(element.size()));
    std::vector<uint8_t> bytes = EncodeQ931(setup);
    // The User-user element is the last one, 0x7E being the highest identifier sent.
    const Asn& uu = setup.Get(Q931Message::UserUserIE);
    std::size_t length = static_cast<std::size_t>(uu.Length());
    ASSERT_GT(length, 400u);
    ASSERT_GE(bytes.size(), length + 3);
    // Counted back from the end: the contents, then two length octets and one identifier octet,
    // hence the 3.
    std::size_t at = bytes.size() - length - 3;
    EXPECT_EQ(bytes[at], 0x7E);
    // The length is sent with the high octet first, and it includes the protocol discriminator
    // that follows it.
    EXPECT_EQ(static_cast<std::size_t>(bytes[at + 1] << 8 | bytes[at + 2]), length);
    EXPECT_EQ(bytes[at + 3], 5) << "the H.225.0 discriminator";
    EXPECT_EQ(BytesOf(Received(bytes)->GetFastStart()[0u]), element);

    // Encoding again replaces the element rather than adding one.
    EXPECT_EQ(EncodeQ931(setup), bytes);
    // Looking for a second occurrence must give a null value; a User-user element left over from
    // the first encoding would be found here.
    EXPECT_EQ(setup.Get(Q931Message::UserUserIE, 1).IsNull(), true);
}

TEST(H323MessageTest, UserInformationThatDoesNotEncodeFailsTheMessage) {
    H323Message setup(Q931Message::NoType);
    // The base class builder supplies a valid Q.931 part, so the failure can come from nothing but
    // the user information added next.
    setup.Q931Message::BuildSetup(0x21, nullptr, 0, "200", 0, 0, "201", nullptr, 0);
    setup.BuildMessage(H323Message::setupBody, true);  // no protocol identifier, no sourceInfo, ...
    OSBuf* buf = OSBuf::Alloc(1600);
    unsigned char* data = buf->data;
    EXPECT_LT(setup.SysToNet(buf), 0);
    // On failure both the data pointer and the length are as before, so whatever was written
    // meanwhile is undone and the caller can reuse or free the buffer.
    EXPECT_EQ(buf->data, data) << "the buffer as it was";
    EXPECT_EQ(buf->length, 0);
    buf->Free();
    ASSERT_NE(setup.GetLastError(), nullptr);
    // A search from the end limited to position 0 is a test for the beginning of the text.
    EXPECT_EQ(std::string(setup.GetLastError()).rfind("PER Error ", 0), 0u) << setup.GetLastError();
    EXPECT_FALSE(setup.Contains(Q931Message::UserUserIE));
}

TEST(H323MessageTest, AUserUserElementOfAnotherProtocolIsLeftAlone) {
    // Release Complete, call reference 1, User-user element of discriminator 4.
    std::unique_ptr<H323Message> got = Received(FromHex("08 02 00 01 5a 7e 00 03 04 01 02"));
    EXPECT_EQ(got->type, Q931Message::ReleaseComp);
    EXPECT_FALSE(got->GetUI());
    EXPECT_FALSE(got->Body());
    // The element is kept raw, discriminator included, so code that knows the other protocol can
    // still read it. Decoding reports success, because a foreign User-user element is not an
    // error.
    EXPECT_EQ(Hex(BytesOf(got->Get(Q931Message::UserUserIE))), "04 01 02");
    EXPECT_FALSE(got->GetFastStart());
}

TEST(H323MessageTest, AUserUserElementCutShortEndsTheDecoding) {
    H323Message message(Q931Message::NoType);
    // The Cause, 08 02 80 90, is complete. The User-user element then claims nine octets but two
    // are left, so decoding stops there, keeps the Cause and still returns 0.
    EXPECT_EQ(DecodeQ931(message, FromHex("08 02 00 01 5a 08 02 80 90 7e 00 09 05 00")), 0);
    EXPECT_EQ(message.GetCause().GetCause(), 16) << "what came before stays";
    EXPECT_FALSE(message.Contains(Q931Message::UserUserIE));
    EXPECT_FALSE(message.GetUI());
}

TEST(H323MessageTest, UserInformationThatDoesNotDecodeIsDroppedWithItsLogLines) {
    H323Message release(Q931Message::NoType);
    release.BuildReleaseComp(true, 0x21, kCallId);
    std::vector<uint8_t> bytes = EncodeQ931(release);
    // Keep the discriminator and the first two octets of the encoding.
    std::vector<uint8_t> cut = FromHex("08 02 00 21 5a 7e 00 03");
    // The element comes last in the message, so its contents start its own length before the end.
    // Its length can be asked because encoding stored the element in the message.
    std::size_t uu = bytes.size() - static_cast<std::size_t>(release.Get(Q931Message::UserUserIE).Length());
    // Three octets are copied to match the length 00 03 in the header: the discriminator and two
    // of the encoding. The log below says length 2 since the discriminator is not counted.
    cut.insert(cut.end(), bytes.begin() + static_cast<long>(uu), bytes.begin() + static_cast<long>(uu) + 3);
    TestConsole().Clear();
    H323Message got(Q931Message::NoType);
    EXPECT_LT(DecodeQ931(got, cut), 0);
    EXPECT_FALSE(got.GetUI());
    EXPECT_FALSE(got.Body());
    EXPECT_TRUE(TestConsole().Contains("H323Message::NetToSys - Decode Failed ("));
    EXPECT_TRUE(TestConsole().Contains("H323Message::NetToSys - length 2"));
    EXPECT_FALSE(TestConsole().Contains("H323-UserInformation")) << "the partial value is not traced";
    EXPECT_NE(got.GetLastError(), nullptr);

    // The message is decoded afresh each time: nothing stays of the first.
    EXPECT_EQ(DecodeQ931(got, bytes), 0);
    EXPECT_EQ(got.Body().Tag(), H323Message::releaseCompleteBody);
}

// ---- service PDUs --------------------------------------------------------------------------------

OSBuf* Argument(const char* hex) {
    // The vector dies when the function returns, so the buffer must hold its own copy of the
    // bytes. Whoever receives the buffer has to release it.
    std::vector<uint8_t> bytes = FromHex(hex);
    return OSBuf::Alloc(bytes.data(), static_cast<int>(bytes.size()));
}

TEST(H323MessageTest, ServicePDUsTravelInTheMessageInOrder) {
    H323Message facility(Q931Message::NoType);
    facility.BuildFacility(true, 0x21, kCallId, H323Message::undefinedReason);
    H450Service* invoke = H450Service::Alloc(H450Service::discardAnyUnrecognizedInvokePdu);
    invoke->Add(APDU::Invoke(7, APDU::CallTransferInitiate, Argument("01 02")));
    // From here the message holds the PDU, which was allocated and is not released by the test.
    // Encoding happens later, in SysToNet, and that is where a PDU that does not encode is found
    // out.
    facility.AddH450(*invoke);
    H450Service* reject = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
    reject->Add(APDU::Reject(8, APDU::mistypedArgument));
    facility.AddH450(*reject);
    // One that cannot be encoded (an invoke identifier beyond 65535) is dropped, logged.
    H450Service* broken = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
    // The identifier 70000 is above 65535, so this PDU alone fails. It must not stop the other two
    // or the message.
    broken->Add(APDU::Invoke(70000, APDU::CallTransferIdentify, nullptr));
    facility.AddH450(*broken);
    TestConsole().Clear();
    std::unique_ptr<H323Message> got = RoundTrip(facility);
    EXPECT_TRUE(TestConsole().Contains("H323Message::SysToNet - H450SupplementaryService encode failed"));

    // The failed PDU leaves no empty entry behind: the list has two elements and the receiver
    // decodes two services.
    EXPECT_EQ(Of(got->GetUI()[0], "h4501SupplementaryService").Count(), 2);
    ASSERT_EQ(got->services.count, 2u);
    auto* first = static_cast<H450Service*>(got->services.FirstObject());
    auto* second = static_cast<H450Service*>(got->services.LastObject());
    EXPECT_EQ(first->interpretation, H450Service::discardAnyUnrecognizedInvokePdu);
    auto* apdu = static_cast<APDU*>(first->apdus.FirstObject());
    EXPECT_EQ(apdu->type, APDU::invoke);
    EXPECT_EQ(apdu->invokeId, 7);
    EXPECT_EQ(apdu->code, APDU::CallTransferInitiate);
    ASSERT_NE(apdu->argument, nullptr);
    EXPECT_EQ(Hex(std::vector<uint8_t>(apdu->argument->data, apdu->argument->data + apdu->argument->length)), "01 02");
    EXPECT_EQ(second->interpretation, H450Service::rejectAnyUnrecognizedInvokePdu);
    EXPECT_EQ(static_cast<APDU*>(second->apdus.FirstObject())->problem, APDU::mistypedArgument);
}

TEST(H323MessageTest, AServicePDUThatDoesNotDecodeIsDroppedWithItsLogLine) {
    H323Message facility(Q931Message::NoType);
    facility.BuildFacility(true, 0x21, kCallId, H323Message::undefinedReason);
    // The list is filled by hand because AddH450 takes service objects and could not be given
    // octets that do not decode.
    Asn& list = At(facility.GetUI()[0], "h4501SupplementaryService");
    H450Service good(H450Service::rejectAnyUnrecognizedInvokePdu);
    good.Add(APDU::Reject(3, APDU::unrecognizedOperation));
    std::vector<uint8_t> encoded(64);
    // The buffer starts with room for 64 octets and is then cut to the number the encoder reports,
    // so no padding goes into the list.
    encoded.resize(static_cast<std::size_t>(good.SysToNet(encoded.data(), 64)));
    const unsigned char garbage[] = {0xFF};
    // The undecodable entry comes first, so the good one can be found only if the decoder carries
    // on after a failure.
    list.Append(garbage, 1);
    list.Append(encoded.data(), static_cast<int>(encoded.size()));
    TestConsole().Clear();
    std::unique_ptr<H323Message> got = RoundTrip(facility);
    EXPECT_TRUE(TestConsole().Contains("H323Message::NetToSys - H450SupplementaryService decode failed"));
    ASSERT_EQ(got->services.count, 1u);
    EXPECT_EQ(static_cast<APDU*>(static_cast<H450Service*>(got->services.FirstObject())->apdus.FirstObject())->invokeId,
              3);
}

// ---- traces ---------------------------------------------------------------------------------------

class H323MessageTraceTest : public ::testing::Test {
protected:
    // The console outlives a single test, and these tests also check that something is absent, so
    // text from before would falsify them.
    void SetUp() override { TestConsole().Clear(); }

    // A Connect carrying the maker's login invoke with the code 4711.
    static void BuildLogin(H323Message& connect) {
        connect.BuildConnect(true, 0x8021, kCallId, kConferenceId, L"Desk");
        H450Service* service = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
        // The operation identifier comes from MakerIdentity and not from a literal, so the test
        // follows whatever identity is configured.
        service->Add(APDU::Invoke(1, MakerIdentity::OperationOid(APDU::zvLogin), LoginArgument()));
        connect.AddH450(*service);
    }
};

TEST_F(H323MessageTraceTest, PrintShowsTheMessageButNoLoginCode) {
    H323Message connect(Q931Message::NoType);
    BuildLogin(connect);
    // Encoded before printing because the User-user element, whose length the trace shows, is
    // created by encoding.
    std::vector<uint8_t> bytes = EncodeQ931(connect);
    connect.Print(0);
    // The call reference 0x8021 is shown in parts: dest for the flag in the top bit and 33 for the
    // remaining 0x21.
    EXPECT_TRUE(TestConsole().Contains("Q931-Message dest:33 Connect"));
    EXPECT_TRUE(TestConsole().Contains("UserToUserInformation  (" +
                                       std::to_string(connect.Get(Q931Message::UserUserIE).Length()) + " octets)"));
    EXPECT_TRUE(TestConsole().Contains("H323-UserInformation"));
    EXPECT_TRUE(TestConsole().Contains("h4501SupplementaryService [0]"));
    EXPECT_TRUE(TestConsole().Contains(MakerIdentity::OperationOid(APDU::zvLogin))) << "the operation is shown";
    ExpectNoLoginCode();

    TestConsole().Clear();
    // The received message is traced as well, since its service was rebuilt by the decoder and may
    // be printed from other data than the one built here.
    std::unique_ptr<H323Message> got = Received(bytes);
    got->Print(2);
    EXPECT_TRUE(TestConsole().Contains("h4501SupplementaryService [0]"));
    ExpectNoLoginCode();
    // The code itself still travels.
    auto* apdu = static_cast<APDU*>(static_cast<H450Service*>(got->services.FirstObject())->apdus.FirstObject());
    // Proves that hiding the code is a matter of the trace alone: the argument still decodes to
    // the full code at the receiver.
    ServiceArg arg(ZV_module, ZV_LoginArg, apdu->argument);
    EXPECT_STREQ(arg.Get(1).Text(), "4711");
}

TEST_F(H323MessageTraceTest, AMessageCutShortTellsNothingOfItsLoginCode) {
    H323Message connect(Q931Message::NoType);
    BuildLogin(connect);
    std::vector<uint8_t> bytes = EncodeQ931(connect);
    // Drop the last octet of the User-user element and state its length so.
    int length = connect.Get(Q931Message::UserUserIE).Length();
    // Steps back over the contents, the two length octets and the identifier, so at + 1 and at + 2
    // are the length octets rewritten below.
    std::size_t at = bytes.size() - static_cast<std::size_t>(length) - 3;
    // The stated length is lowered together with the octet removed. Otherwise the element would
    // count as cut short, decoding would end with 0 and the failing path with its log lines would
    // not be reached.
    bytes[at + 1] = static_cast<uint8_t>((length - 1) >> 8);
    bytes[at + 2] = static_cast<uint8_t>(length - 1);
    bytes.pop_back();
    TestConsole().Clear();
    H323Message got(Q931Message::NoType);
    EXPECT_LT(DecodeQ931(got, bytes), 0);
    EXPECT_TRUE(TestConsole().Contains("H323Message::NetToSys - Decode Failed"));
    // Printing after the failure matters too, since the raw element or a half-decoded value could
    // still carry the code.
    got.Print(0);
    ExpectNoLoginCode();
}

}  // namespace
