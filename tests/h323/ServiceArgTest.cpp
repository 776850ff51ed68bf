// The argument and result classes of the supplementary services: each
// builder's value encodes to the expected PER and comes back the same
// through its decoding constructor; the alias order and presence rules of
// endpoint addresses; the members and addresses the maker's arguments read
// back; received garbage; and the login code that Print never shows.

#include "h323/CTInitiateArg.h"
#include "h323/CallIdentityArg.h"
#include "h323/CallReroutingArg.h"
#include "h323/ConfigurationChangesArg.h"
#include "h323/CpNotifyArg.h"
#include "h323/CpRequestArg.h"
#include "h323/ExtendedServiceArg.h"
#include "h323/GroupIndicationOnArg.h"
#include "h323/HoldMusicArg.h"
#include "h323/LoginArg.h"
#include "h323/MWIActivateArg.h"
#include "h323/OutOfOfficeArg.h"
#include "h323/PickrequArg.h"
#include "h323/TransferStatusArg.h"
#include "h323/WrapUpDoneArg.h"
#include "h323/tables/H4501_module.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4503_module.h"
#include "h323/tables/H4505_module.h"
#include "h323/tables/H4507_module.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSBuf.h"
#include "network/SockAddr.h"
#include "tests/h323/AsnFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Text form of the identity that the pickup, group indication and several of the maker's cases
// share. Where a class turns it into octets the expected PER shows 00 11 22 up to FF, in reading
// order with no group swapped; where a class carries it as text, as auto conference does, the same
// value takes 36 characters after the length octet 24 hex.
constexpr const char* kGuid = "00112233-4455-6677-8899-aabbccddeeff";

// Null becomes readable text, so a value that fails to encode shows up as a mismatch in a string
// comparison and not as a crash. Real output is hex, so the two cannot be confused.
std::string HexOf(const OSBuf* buf) {
    if (buf == nullptr)
        return "(none)";
    return Hex(std::vector<uint8_t>(buf->data, buf->data + buf->length));
}

// The value's encoding as hex, "(none)" when it does not encode.
std::string Encoded(const ServiceArg& value) {
    // The conversion operator to OSBuf* does the encoding. It yields a new buffer that belongs to
    // the caller, or null when the value cannot be encoded, so each use of the conversion needs
    // its own release.
    OSBuf* buf = value;
    // The hex text is taken before the buffer is released below, as nothing may read the octets
    // after that.
    std::string hex = HexOf(buf);
    if (buf != nullptr)
        buf->Free();
    return hex;
}

// Wraps received bytes for a decoding constructor; the caller releases the result. An empty text
// means length 0, and data() of an empty vector may be null, which the garbage test passes on
// deliberately as its first input.
OSBuf* Buffer(const std::string& hex) {
    std::vector<uint8_t> bytes = FromHex(hex);
    return OSBuf::Alloc(bytes.data(), static_cast<int>(bytes.size()));
}

// Decodes the hex with the class's decoding constructor.
template <class T>
std::unique_ptr<T> Decoded(const std::string& hex) {
    OSBuf* buf = Buffer(hex);
    // The constructor reads the buffer but does not take it over, which is why it is released
    // right after. Callers use the value once the buffer is gone, so a decoding constructor must
    // not keep pointers into it.
    auto value = std::make_unique<T>(buf);
    buf->Free();
    return value;
}

// One row of the table: how to build a value, how to read it back and the bytes expected between
// the two. Functions stand here in place of finished values because the rows are of different
// classes and must all fit one type.
struct BuildCase {
    // Also becomes part of the test's name through CaseName, so it has to differ from the other
    // rows' names even after that conversion.
    const char* name;
    std::function<std::unique_ptr<ServiceArg>()> build;
    std::function<std::unique_ptr<ServiceArg>(const std::string&)> decode;
    // Compared as text, so spacing and upper case must match what Hex writes. Literals wrapped
    // over several lines end in a space to keep the octets apart where they join.
    const char* per;
};

// The arguments are stored by value until the case is built, but for a text or array that means
// the pointer alone, so what it points to must live as long as the table. A lone null needs a
// cast, as in the PickrequRes case: a bare nullptr would fit the decoding constructor's buffer as
// well as the text.
template <class T, class... Args>
std::function<std::unique_ptr<ServiceArg>()> Make(Args... args) {
    return [=] { return std::unique_ptr<ServiceArg>(new T(args...)); };
}

// Gives the decode column one common signature by returning the class T as its base.
template <class T>
std::function<std::unique_ptr<ServiceArg>(const std::string&)> Read() {
    // release() hands the object from the typed pointer to the base pointer, so it has one owner
    // throughout.
    return [](const std::string& hex) { return std::unique_ptr<ServiceArg>(Decoded<T>(hex).release()); };
}

// Sets four optional components, visible as the four one bits in the leading octet 78 (0111 1000)
// after the extension bit. The deactivation below starts with 60 for its two and the interrogation
// with 40 for its one. The numbers follow as two octets each: 00 05 for the centre, 00 03 for the
// messages.
std::unique_ptr<ServiceArg> MwiActivate() {
    auto arg = std::make_unique<MWIActivateArg>(H4507::BasicService::speech, L"Anna", "201");
    arg->SetMessageCentreId(5);
    arg->SetNumMessages(3);
    arg->SetOriginatingNr(L"Bob", "202");
    arg->SetTimestamp("20261219080000");
    return arg;
}

// The null name leaves the served user with digits as its single alias. A name and a number given
// together make the message centre a party number with two aliases, unlike the plain number and
// the plain text used by its neighbours.
std::unique_ptr<ServiceArg> MwiDeactivate() {
    auto arg = std::make_unique<MWIDeactivateArg>(H4507::BasicService::allServices, nullptr, "201");
    arg->SetMessageCentreId(L"Mail", "500");
    arg->SetCallbackReq(true);
    return arg;
}

std::unique_ptr<ServiceArg> MwiInterrogate() {
    auto arg = std::make_unique<MWIInterrogateArg>(H4507::BasicService::telephony, L"Anna", nullptr);
    // Set first so that the next call has something to replace. The expected bytes end in 61 10,
    // the digits of 500 at four bits each with '0' counted as 1, and hold no trace of the 7.
    arg->SetMessageCentreId(7);
    arg->SetMessageCentreId("500");  // replaces the number
    return arg;
}

// Adds a called address and nothing else. The value still encodes, so the last rerouting and
// calling addresses need no entries from the caller and go out as empty lists.
std::unique_ptr<ServiceArg> Rerouting() {
    auto arg = std::make_unique<CallReroutingArg>(H4503::DiversionReason::cfb, 1);
    arg->AddCalledAddress(H4503::AliasAddress::dialedDigits, "200");
    return arg;
}

// Puts a different kind of alias in each list. The URL is an extension alternative, so it travels
// with an outer length: 0D is 13, made of the two length octets 00 0A and 11 characters, where 0A
// is the length less one. The narrow text given for the h323_ID comes out as two octets per
// character.
std::unique_ptr<ServiceArg> ReroutingAllLists() {
    auto arg = std::make_unique<CallReroutingArg>(H4503::DiversionReason::cfu, 2);
    arg->AddCalledAddress(H4503::AliasAddress::url_ID, "sip:200@pbx");
    arg->AddLastReroutingNr(H4503::AliasAddress::dialedDigits, "201");
    arg->AddCallingAddress(H4503::AliasAddress::h323_ID, "Anna");
    return arg;
}

// The remote name, the remote number and the third constructor argument are extension additions:
// 05 C0 announces three, all present. Each then has its own outer length, as in 05 04 for Anna, 04
// 03 for 202 and 04 03 for 201, so 201 comes last although it was given before the others.
std::unique_ptr<ServiceArg> Changes() {
    auto arg = std::make_unique<ConfigurationChangesArg>("User", kGuid, "201", "all");
    arg->AddRemoteName("Anna");
    arg->AddRemoteNumber("202");
    return arg;
}

std::unique_ptr<ServiceArg> HoldMusic() {
    SockAddr group("239.1.2.3", 5004);
    return std::make_unique<HoldMusicArg>("Jazz", "", &group);
}

// Nests one value in another. The relay alternative is an extension, so the inner encoding is
// preceded by its length: 15 hex is 21 octets, one of preamble, 16 of identity and two for each
// number.
std::unique_ptr<ServiceArg> Relay() {
    Asn* relay = Asn::Alloc(ZV_module, ZV_RelayOperation);
    // The octets come from a temporary vector that ends with this statement, so the pointer must
    // not be used later.
    relay->Add(ZV::RelayOperation::moduleGUID, std::vector<unsigned char>(16, 0xAB).data(), 16);
    relay->Add(ZV::RelayOperation::relay, 1);
    relay->Add(ZV::RelayOperation::operation, 2);
    return std::make_unique<ExtendedServiceArg>(ZV::ExtendedServiceArg::relay, relay);
}

// Needs static storage, since Make keeps the array's address and reads through it when the case is
// built.
const unsigned char kSubaddress[] = {0x50, 0x12, 0x34};

// To check bytes by hand: address digits take four bits with '0' as 3, so 201 reads 53 4 and 300
// reads 63 3, while in a transfer's call identity '0' is 1, so 12 reads 23. Names take two octets
// per character after a length less one, so Anna follows 03. A park position of -1 is left out,
// but 0 is a real position and is sent, as the park set-up's closing 00 00 shows.
const BuildCase kCases[] = {
    // Call park and pickup.
    {"park request with no texts", Make<CpRequestArg>("", L"", "", L"", "", L"", -1), Read<CpRequestArg>(),
     "00 00 00 00 00 00"},
    {"park request in full", Make<CpRequestArg>("201", L"Anna", "202", L"Bob", "300", L"Park", 3), Read<CpRequestArg>(),
     "40 02 40 03 00 41 00 6E 00 6E 00 61 01 00 53 40 02 40 02 00 42 00 6F 00 "
     "62 01 00 53 50 02 40 03 00 50 00 61 00 72 00 6B 01 00 63 30 00 03"},
    {"park set-up", Make<CpSetupArg>("201", nullptr, nullptr, L"Bob", "300", L"", 0), Read<CpSetupArg>(),
     "40 01 01 00 53 40 01 40 02 00 42 00 6F 00 62 00 01 01 00 63 30 00 00"},
    {"park request result", Make<CpRequestRes>("300", L"Park", H4505::ParkCondition::parkedToUserIdle, 2),
     Read<CpRequestRes>(), "40 02 40 03 00 50 00 61 00 72 00 6B 01 00 63 30 00 02 20"},
    {"park set-up result without position", Make<CpSetupRes>("300", nullptr, H4505::ParkCondition::parkedToGroup, -1),
     Read<CpSetupRes>(), "00 01 01 00 63 36"},
    {"group indication on",
     Make<GroupIndicationOnArg>(kGuid, "201", L"Anna", H4505::CallType::alertingCall, "202", nullptr, "300", nullptr,
                                -1),
     Read<GroupIndicationOnArg>(),
     "00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 02 40 03 00 41 00 "
     "6E 00 6E 00 61 01 00 53 44 01 01 00 53 50 01 01 00 63 30"},
    {"group indication on for a parked call",
     Make<GroupIndicationOnArg>(kGuid, "201", nullptr, H4505::CallType::parkedCall, nullptr, nullptr, "300", L"Park",
                                4),
     Read<GroupIndicationOnArg>(),
     "40 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 01 01 00 53 40 00 "
     "00 02 40 03 00 50 00 61 00 72 00 6B 01 00 63 30 00 04"},
    {"group indication off", Make<GroupIndicationOffArg>(kGuid, "201", L"Anna"), Read<GroupIndicationOffArg>(),

     "00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 02 40 03 00 41 00 "
     "6E 00 6E 00 61 01 00 53 40"},
    {"pickup request without identity or party",
     Make<PickrequArg>("201", L"Anna", "300", nullptr, "", L"", static_cast<const char*>(nullptr), -1),
     Read<PickrequArg>(), "00 02 40 03 00 41 00 6E 00 6E 00 61 01 00 53 40 01 01 00 63 30"},
    {"pickup request in full", Make<PickrequArg>("201", L"Anna", "300", L"Park", "202", nullptr, kGuid, 1),
     Read<PickrequArg>(),
     "70 02 40 03 00 41 00 6E 00 6E 00 61 01 00 53 40 00 11 22 33 44 55 66 77 "
     "88 99 AA BB CC DD EE FF 00 01 01 00 53 50 02 40 03 00 50 00 61 00 72 00 "
     "6B 01 00 63 30 00 01"},
    {"pickup request short form", Make<PickrequArg>("201", nullptr, "300", nullptr, 2), Read<PickrequArg>(),
     "10 01 01 00 53 40 01 01 00 63 30 00 02"},
    {"pickup request result without identity", Make<PickrequRes>(static_cast<const char*>(nullptr)),
     Read<PickrequRes>(), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"pickup request result", Make<PickrequRes>(kGuid), Read<PickrequRes>(),
     "00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
    {"pickup", Make<PickupArg>(kGuid, "201", L"Anna"), Read<PickupArg>(),
     "00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 02 40 03 00 41 00 "
     "6E 00 6E 00 61 01 00 53 40"},
    {"pickup execution", Make<PickExeArg>(kGuid, "201", nullptr, "202", L"Bob"), Read<PickExeArg>(),
     "00 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 01 01 00 53 40 02 "
     "40 02 00 42 00 6F 00 62 01 00 53 50"},
    {"park notification with no texts", Make<CpNotifyArg>("", L""), Read<CpNotifyArg>(), "00"},
    {"park notification", Make<CpNotifyArg>("201", L"Anna"), Read<CpNotifyArg>(),
     "40 02 40 03 00 41 00 6E 00 6E 00 61 01 00 53 40"},
    {"pickup notification", Make<CpickupNotifyArg>(nullptr, L"Anna"), Read<CpickupNotifyArg>(),
     "40 01 40 03 00 41 00 6E 00 6E 00 61"},
    // Call transfer.
    {"transfer initiate with digits only", Make<CTInitiateArg>("7", "201", static_cast<const wchar_t*>(nullptr)),
     Read<CTInitiateArg>(), "08 80 01 01 00 53 40"},
    {"transfer initiate with digits and name", Make<CTInitiateArg>("7", "201", L"Anna"), Read<CTInitiateArg>(),
     "08 80 02 01 00 53 44 03 00 41 00 6E 00 6E 00 61"},
    {"transfer set-up", Make<CTSetupArg>("7", "202", L"Bob"), Read<CTSetupArg>(),
     "44 80 02 01 00 53 54 02 00 42 00 6F 00 62"},
    {"transfer identify result", Make<CTIdentifyRes>("12", "203", static_cast<const wchar_t*>(nullptr)),
     Read<CTIdentifyRes>(), "10 23 00 01 01 00 53 60"},
    {"transfer update", Make<CTUpdateArg>("201", L"Anna", L"Transfer"), Read<CTUpdateArg>(),
     "40 02 01 00 53 44 03 00 41 00 6E 00 6E 00 61 0E 00 54 00 72 00 61 00 6E "
     "00 73 00 66 00 65 00 72"},
    {"transfer update with nothing",
     Make<CTUpdateArg>(static_cast<const char*>(nullptr), static_cast<const wchar_t*>(nullptr),
                       static_cast<const wchar_t*>(nullptr)),
     Read<CTUpdateArg>(), "00 00"},
    {"subaddress transfer", Make<SubaddressTransferArg>(kSubaddress, 3), Read<SubaddressTransferArg>(),
     "11 00 50 12 34"},
    {"transfer complete",
     Make<CTCompleteArg>(H4502::EndDesignation::secondaryEnd, "201", L"Anna", L"", H4502::CallStatus::alerting),
     Read<CTCompleteArg>(), "12 00 02 01 00 53 44 03 00 41 00 6E 00 6E 00 61 40"},
    {"transfer active", Make<CTActiveArg>("202", L"", L"Connected"), Read<CTActiveArg>(),
     "20 01 01 00 53 51 00 00 43 00 6F 00 6E 00 6E 00 65 00 63 00 74 00 65 00 "
     "64"},
    // Message waiting.
    {"message waiting activate", MwiActivate, Read<MWIActivateArg>(),
     "78 00 02 40 03 00 41 00 6E 00 6E 00 61 01 00 53 41 00 00 05 00 03 00 02 "
     "40 02 00 42 00 6F 00 62 01 00 53 54 32 30 32 36 31 32 31 39 30 38 30 30 "
     "30 30"},
    {"message waiting deactivate", MwiDeactivate, Read<MWIDeactivateArg>(),
     "60 01 01 00 53 40 40 02 40 03 00 4D 00 61 00 69 00 6C 01 00 83 38"},
    {"message waiting interrogate", MwiInterrogate, Read<MWIInterrogateArg>(),
     "40 01 40 03 00 41 00 6E 00 6E 00 61 48 80 61 10"},
    // Call diversion.
    {"call rerouting", Rerouting, Read<CallReroutingArg>(), "00 40 01 01 00 53 30 00 00 00 00 00"},
    {"call rerouting with every list", ReroutingAllLists, Read<CallReroutingArg>(),
     "00 20 01 80 0D 00 0A 73 69 70 3A 32 30 30 40 70 62 78 10 00 00 01 01 00 "
     "53 40 00 01 40 03 00 41 00 6E 00 6E 00 61"},
    {"diverting leg information 2", Make<DivertingLegInformation2Arg>(1, H4503::DiversionReason::cfnr, "201", L"Anna"),
     Read<DivertingLegInformation2Arg>(), "10 0C 02 01 00 53 44 03 00 41 00 6E 00 6E 00 61"},
    // The maker's.
    {"out of office", Make<OutOfOfficeArg>("2", "At lunch"), Read<OutOfOfficeArg>(),
     "00 01 32 08 41 74 20 6C 75 6E 63 68"},
    {"account coding without code", Make<AccountCodingArg>(static_cast<const char*>(nullptr)), Read<AccountCodingArg>(),
     "00"},
    {"account coding", Make<AccountCodingArg>("42"), Read<AccountCodingArg>(), "40 02 34 32"},
    {"ring tune", Make<RingTuneArg>("3"), Read<RingTuneArg>(), "00 01 33"},
    {"push url of the home page", Make<PushURLArg>(""), Read<PushURLArg>(), "00 00"},
    {"configuration changes", Changes, Read<ConfigurationChangesArg>(),
     "80 04 55 73 65 72 24 30 30 31 31 32 32 33 33 2D 34 34 35 35 2D 36 36 37 "
     "37 2D 38 38 39 39 2D 61 61 62 62 63 63 64 64 65 65 66 66 03 61 6C 6C 05 "
     "C0 05 04 41 6E 6E 61 04 03 32 30 32 04 03 32 30 31"},
    {"login", Make<LoginArg>("201", "4711"), Read<LoginArg>(), "00 03 32 30 31 04 34 37 31 31"},
    {"auto record", Make<AutoRecordArg>("Rec", "299", "5"), Read<AutoRecordArg>(), "00 03 52 65 63 03 32 39 39 01 35"},
    {"auto conference", Make<AutoConferenceArg>(kGuid), Read<AutoConferenceArg>(),
     "00 24 30 30 31 31 32 32 33 33 2D 34 34 35 35 2D 36 36 37 37 2D 38 38 39 "
     "39 2D 61 61 62 62 63 63 64 64 65 65 66 66"},
    {"wrap-up done without extension", Make<WrapUpDoneArg>(3, 0), Read<WrapUpDoneArg>(), "00 01 03"},
    {"wrap-up done extended", Make<WrapUpDoneArg>(3, 60), Read<WrapUpDoneArg>(), "40 01 03 01 3C"},
    {"hold music on a multicast address", HoldMusic, Read<HoldMusicArg>(),
     "80 04 4A 61 7A 7A 02 80 07 00 EF 01 02 03 13 8C"},
    {"hold music of a company", Make<HoldMusicArg>("Jazz", "Acme", static_cast<const SockAddr*>(nullptr)),
     Read<HoldMusicArg>(), "80 04 4A 61 7A 7A 01 05 04 41 63 6D 65"},
    {"message notify", Make<MessageNotifyArg>("Anna", kGuid, kGuid), Read<MessageNotifyArg>(),
     "00 04 41 6E 6E 61 24 30 30 31 31 32 32 33 33 2D 34 34 35 35 2D 36 36 37 "
     "37 2D 38 38 39 39 2D 61 61 62 62 63 63 64 64 65 65 66 66 24 30 30 31 31 "
     "32 32 33 33 2D 34 34 35 35 2D 36 36 37 37 2D 38 38 39 39 2D 61 61 62 62 "
     "63 63 64 64 65 65 66 66"},
    {"mute", Make<MuteArg>(true), Read<MuteArg>(), "80"},
    {"call identity of an empty text", Make<CallIdentityArg>(""), Read<CallIdentityArg>(),
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"call identity", Make<CallIdentityArg>(kGuid), Read<CallIdentityArg>(),
     "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
    {"call priority", Make<CallPriorityArg>(2), Read<CallPriorityArg>(), "00 01 02"},
    {"call class", Make<CallClassArg>(2), Read<CallClassArg>(), "00 01 02"},
    {"transfer status", Make<TransferStatusArg>(1, "c1", "201", "cc", "202", true, "t1", "Anna", "203", "r", "0203"),
     Read<TransferStatusArg>(),
     "00 01 01 02 63 31 03 32 30 31 02 63 63 03 32 30 32 80 02 74 31 04 41 6E "
     "6E 61 03 32 30 33 01 72 04 30 32 30 33"},
    {"stop blanking", Make<ExtendedServiceArg>(ZV::ExtendedServiceArg::stopBlanking, static_cast<Asn*>(nullptr)),
     Read<ExtendedServiceArg>(), "40"},
    {"relayed operation", Relay, Read<ExtendedServiceArg>(),
     "80 15 00 AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB 01 01 01 02"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BuildCase. Without it, a case would be printed as a dump of the struct's raw bytes.
void PrintTo(const BuildCase& c, std::ostream* out) { *out << c.name; }

class BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, EncodesAsExpectedAndDecodesBack) {
    const BuildCase& c = GetParam();
    std::unique_ptr<ServiceArg> built = c.build();
    std::string hex = Encoded(*built);
    // A mismatch does not stop the test, so the round trip below is still tried with the bytes
    // actually produced.
    EXPECT_EQ(hex, c.per);
    // Stops here, because "(none)" is not hex and there would be nothing to decode.
    ASSERT_NE(hex, "(none)");
    // Decoded, the value encodes to the same bytes again.
    std::unique_ptr<ServiceArg> back = c.decode(hex);
    // Equal bytes do not prove an equal class: pickup and group indication off encode alike for
    // the same identity, number and name, as do call priority and call class for 2. Comparing the
    // type records tells them apart.
    EXPECT_EQ(back->TypeRecord(), built->TypeRecord());
    EXPECT_EQ(Encoded(*back), hex);
}

// Parameter names in GoogleTest may hold letters, digits and underscores alone, so the readable
// names with spaces and hyphens go through CaseName first.
INSTANTIATE_TEST_SUITE_P(ServiceArgTest, BuildTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BuildCase>& info) { return CaseName(info.param.name); });

// The alternatives of an endpoint address's aliases, in list order.
std::vector<int> Aliases(const Asn& address) {
    std::vector<int> alternatives;
    const Asn& list = address.Get(H4501::EndpointAddress::destinationAddress);
    // Asking for an element past the end gives a null value, which ends the loop. An address that
    // is absent therefore also yields an empty vector, so callers that care about presence check
    // Contains as well. Elements are asked for by an unsigned index, components by an int
    // constant.
    for (unsigned i = 0; !list.Get(i).IsNull(); ++i) alternatives.push_back(list.Get(i).Choice());
    return alternatives;
}

// Plain ints, to compare directly with what Aliases collects.
constexpr int kDigits = H4501::AliasAddress::dialedDigits;
constexpr int kId = H4501::AliasAddress::h323_ID;

// Each value is encoded and decoded before it is inspected, so the checks see what a receiver
// would see and not merely what the constructor stored.
TEST(ServiceArgTest, EndpointAddressesKeepTheirServicesAliasOrderAndPresence) {
    // Transfer: digits before name; message waiting and park: name before digits.
    auto initiate = Decoded<CTInitiateArg>(Encoded(CTInitiateArg("7", "201", L"Anna")));
    EXPECT_EQ(Aliases(initiate->Get(H4502::CTInitiateArg::reroutingNumber)), (std::vector<int>{kDigits, kId}));
    auto mwi = Decoded<MWIActivateArg>(Encoded(MWIActivateArg(H4507::BasicService::speech, L"Anna", "201")));
    EXPECT_EQ(Aliases(mwi->Get(H4507::MWIActivateArg::servedUserNr)), (std::vector<int>{kId, kDigits}));
    EXPECT_STREQ(mwi->Get(H4507::MWIActivateArg::servedUserNr)
                     .Get(H4501::EndpointAddress::destinationAddress)
                     .Get(1u)
                     .Get(kDigits)
                     .Text(),
                 "201");

    // Empty texts give addresses without aliases, which are still present.
    auto park = Decoded<CpRequestArg>(Encoded(CpRequestArg("", L"", nullptr, nullptr, "", L"", -1)));
    // The parked number was given as null pointers and the other two as empty texts; both forms
    // must lead to the same present but empty address.
    for (int index :
         {H4505::CpRequestArg::parkingNumber, H4505::CpRequestArg::parkedNumber, H4505::CpRequestArg::parkedToNumber}) {
        EXPECT_TRUE(park->Contains(index)) << index;
        EXPECT_TRUE(Aliases(park->Get(index)).empty()) << index;
    }
    EXPECT_FALSE(park->Contains(H4505::CpRequestArg::parkedToPosition));

    // A pickup request leaves out a null identity and a party without texts.
    auto pick = Decoded<PickrequArg>(
        Encoded(PickrequArg("201", nullptr, "300", nullptr, "", L"", static_cast<const char*>(nullptr), -1)));
    // Here the identity is optional and null drops it. In a pickup request result it is not, and
    // the table expects 16 zero octets for null instead.
    EXPECT_FALSE(pick->Contains(H4505::PickrequArg::callPickupId));
    EXPECT_FALSE(pick->Contains(H4505::PickrequArg::partyToRetrieve));
    EXPECT_TRUE(pick->Contains(H4505::PickrequArg::retrieveAddress));
    EXPECT_FALSE(pick->Contains(H4505::PickrequArg::parkPosition));

    // The identity of a pickup is the GUID's 16 octets.
    auto result = Decoded<PickrequRes>(Encoded(PickrequRes(kGuid)));
    const Asn& guid = result->Get(H4505::PickrequRes::callPickupId).Get(H4505::CallIdentifier::guid);
    // Guards the indexing of octet 15 below, which would read past the end of a shorter value.
    ASSERT_EQ(guid.Length(), 16);
    EXPECT_EQ(guid.Bytes()[0], 0x00);
    EXPECT_EQ(guid.Bytes()[15], 0xFF);
}

// Calls the same setter twice with different values, and sets the message centre first as a number
// and then as a name with digits, so the second call must also switch the chosen alternative. A
// setter that added in place of replacing would leave 1 or 9 behind.
TEST(ServiceArgTest, SettersReplaceWhatTheySetBefore) {
    MWIActivateArg arg(H4507::BasicService::speech, nullptr, "201");
    arg.SetNumMessages(1);
    arg.SetNumMessages(4);
    arg.SetMessageCentreId(9);
    arg.SetMessageCentreId(L"Mail", "500");
    auto back = Decoded<MWIActivateArg>(Encoded(arg));
    EXPECT_EQ(back->Get(H4507::MWIActivateArg::nbOfMessages).Number(), 4);
    const Asn& centre = back->Get(H4507::MWIActivateArg::msgCentreId);
    EXPECT_EQ(centre.Choice(), H4507::MsgCentreId::partyNumber);
    EXPECT_EQ(Aliases(centre.Get(H4507::MsgCentreId::partyNumber)), (std::vector<int>{kId, kDigits}));
}

// The decoding constructor copies the numbers into members. A duration of 0 means no extension: it
// is left out of the message (00 01 03), and an absent one reads back as 0. With 60 the leading
// octet becomes 40 and 01 3C follows. The Contains check tells an absent duration from an encoded
// zero.
TEST(ServiceArgTest, WrapUpDoneReadsItsNumbersIntoMembers) {
    auto plain = Decoded<WrapUpDoneArg>(Encoded(WrapUpDoneArg(3, 0)));
    EXPECT_EQ(plain->reason, 3);
    EXPECT_EQ(plain->extendDuration, 0);
    EXPECT_FALSE(plain->Contains(ZV::WrapUpDoneArg::extendDuration));
    auto extended = Decoded<WrapUpDoneArg>(Encoded(WrapUpDoneArg(3, 60)));
    EXPECT_EQ(extended->reason, 3);
    EXPECT_EQ(extended->extendDuration, 60);
}

TEST(ServiceArgTest, HoldMusicGivesBackItsMulticastAddress) {
    SockAddr group("239.1.2.3", 5004);
    auto music = Decoded<HoldMusicArg>(Encoded(HoldMusicArg("Jazz", "", &group)));
    EXPECT_FALSE(music->Contains(ZV::HoldMusicArg::company));
    SockAddr got;
    music->GetMulticastAddr(&got);
    EXPECT_EQ(got, group);
    // A null destination is accepted and does nothing.
    music->GetMulticastAddr(nullptr);  // nothing to set

    auto plain = Decoded<HoldMusicArg>(Encoded(HoldMusicArg("Jazz", "Acme", nullptr)));
    EXPECT_STREQ(plain->Get(ZV::HoldMusicArg::company).Text(), "Acme");
    // Starts from a real address and port, so that a getter which left its argument untouched when
    // there is no multicast address would fail the next check.
    got.Set(0x7F000001, 80);
    plain->GetMulticastAddr(&got);
    // Written 0UL because a plain 0 could also pass as a null text pointer for the constructor
    // that takes an address in dotted form.
    EXPECT_EQ(got, SockAddr(0UL, 0));
}

TEST(ServiceArgTest, ReceivedGarbageReadsAsAbsentComponents) {
    // Empty, cut short and stray bytes: nothing crashes, and what did not
    // decode reads as the null value.
    for (const char* hex : {"", "08", "FF FF FF FF"}) {
        SCOPED_TRACE(hex);
        auto transfer = Decoded<CTInitiateArg>(hex);
        // The chain goes four levels down through components that may not exist. Each Get on a
        // null value must give another null value, and Text on the last one a null pointer.
        EXPECT_EQ(transfer->Get(H4502::CTInitiateArg::reroutingNumber)
                      .Get(H4501::EndpointAddress::destinationAddress)
                      .Get(0u)
                      .Get(kDigits)
                      .Text(),
                  nullptr);
        auto wrapUp = Decoded<WrapUpDoneArg>(hex);
        EXPECT_EQ(wrapUp->extendDuration, 0);
        auto music = Decoded<HoldMusicArg>(hex);
        // A non-zero start again shows that the getter clears its argument and does not merely
        // leave it alone.
        SockAddr got("10.0.0.1", 1);
        music->GetMulticastAddr(&got);
        EXPECT_EQ(got, SockAddr(0UL, 0));
    }
    // A multicast address whose octets are not four reads as none.
    HoldMusicArg odd("Jazz", nullptr, nullptr);
    // Assembled by hand, as the constructor takes a complete SockAddr and could not be given a
    // two-octet address. This value is read directly without being encoded first.
    Asn& ip = odd.Add(ZV::HoldMusicArg::multicastAddr).Add(ZV::TransportAddress::ipAddress);
    ip.Add(ZV::TransportAddress_ipAddress::ip, reinterpret_cast<const unsigned char*>("\x01\x02"), 2);
    SockAddr got("10.0.0.1", 1);
    odd.GetMulticastAddr(&got);
    // Compares the address and leaves the port open.
    EXPECT_EQ(got.Address(), 0UL);
}

TEST(ServiceArgTest, LoginPrintsItsCodeMasked) {
    // The console is shared between tests, so earlier output has to go first or it could satisfy
    // or spoil the searches below.
    TestConsole().Clear();
    LoginArg built("201", "4711");
    built.Print(0);
    auto received = Decoded<LoginArg>(Encoded(built));
    // Printing both the built and the decoded value shows that masking does not depend on how the
    // object came about. The base class call after it would reveal the code if Print were hidden
    // and not overridden.
    received->Print(2);
    // Through the base class too.
    static_cast<Asn&>(*received).Print(0);
    // The checks search the output of all three prints together. The mask and the number need to
    // appear once somewhere, but the code must be missing from all of it.
    EXPECT_TRUE(TestConsole().Contains(LoginArg::kMask)) << TestConsole().Text();
    EXPECT_TRUE(TestConsole().Contains("201"));
    EXPECT_FALSE(TestConsole().Contains("4711")) << TestConsole().Text();
    // The value itself keeps the code.
    EXPECT_STREQ(received->Get(ZV::LoginArg::code).Text(), "4711");
}

}  // namespace
