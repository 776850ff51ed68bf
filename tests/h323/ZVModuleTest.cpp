// The maker's module: its numbering, which the PBX shares, and the bytes of
// the values the station and the PBX exchange.

#include "h323/tables/ZV_module.h"

#include "h323/Asn.h"
#include "tests/h323/AsnFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Type numbers start at 1, so type n is names[n - 1]. Inserting or reordering a type shifts the
// numbers after it, which this list is meant to catch.
TEST(ZVModuleTest, TypesAreNumberedAsThePBXNumbersThem) {
    const char* const names[] = {
        "GloballyUniqueID", "RegistrationRequestExt", "DisengageRequestExt", "OutOfOfficeArg",
        "AccountCodingArg", "RingTuneArg", "PushURLArg", "ConfigurationChangesArg", "LoginArg",
        "AutoRecordArg", "AutoConferenceArg", "WrapUpDoneArg", "HoldMusicArg", "MessageNotifyArg",
        "MuteArg", "CallIdentityArg", "CallPriorityArg", "CallClassArg", "TransferStatusArg",
        "ExtendedServiceArg", "RelayOperation", "EventOperation", "TransportAddress",
        "TransportAddress_ipAddress", "TransportAddress_ipSourceRoute", "SequenceOf_OctetString",
        "TransportAddress_ipSourceRoute_routing", "TransportAddress_ipxAddress",
        "TransportAddress_ip6Address", "NonStandardParameter", "NonStandardIdentifier", "H221NonStandard",
    };
    EXPECT_STREQ(ZV_module.name, "Zentravox-H323-Extentions");
    // ASSERT, because the loop below looks up types 1 to 32 and must not run on a shorter table.
    ASSERT_EQ(ZV_module.typeCount, 32);
    EXPECT_EQ(ZV_module.charsetCount, 0);
    for (int n = 1; n <= 32; ++n)
        EXPECT_STREQ(ZV_module.Type(n)->name, names[n - 1]) << "type " << n;
    // The generated constants are checked separately from the table, near the start, in the middle
    // and at the end, to show that the two agree.
    EXPECT_EQ(ZV_RegistrationRequestExt, 2);
    EXPECT_EQ(ZV_ExtendedServiceArg, 20);
    EXPECT_EQ(ZV_H221NonStandard, 32);
}

TEST(ZVModuleTest, ExtensionMarkersAndOptionalComponents) {
    // roots counts the components before the extension marker and additions those after it.
    // Extensibility has its own flag because a type may have the marker and no additions yet, as
    // TransferStatusArg does; it still changes the encoding.
    struct Shape {
        int type;
        bool extensible;
        int roots;
        int additions;
    };
    const Shape shapes[] = {
        {ZV_RegistrationRequestExt, true, 1, 4}, {ZV_ConfigurationChangesArg, true, 3, 3},
        {ZV_HoldMusicArg, true, 1, 2},           {ZV_MuteArg, false, 1, 0},
        {ZV_CallIdentityArg, false, 1, 0},        {ZV_TransferStatusArg, true, 11, 0},
        {ZV_ExtendedServiceArg, true, 2, 2},      {ZV_TransportAddress, true, 7, 0},
        {ZV_TransportAddress_ipAddress, false, 2, 0}, {ZV_NonStandardParameter, false, 2, 0},
    };
    for (const Shape& s : shapes) {
        const AsnRef* type = ZV_module.Type(s.type);
        // Names the type in failure messages, which would otherwise look alike for all rows.
        SCOPED_TRACE(type->name);
        EXPECT_EQ(type->extensible != 0, s.extensible);
        EXPECT_EQ(type->rootCount, s.roots);
        EXPECT_EQ(type->extensionCount, s.additions);
    }
    // confMaster is an addition without OPTIONAL.
    const AsnRef* changes = ZV_module.Type(ZV_ConfigurationChangesArg);
    // Fields of all types share one table, and firstField is where this type's run starts. With
    // three roots and three additions, offsets 3 to 5 are the additions, so 5 is the last one.
    EXPECT_STREQ(ZV_module.Field(changes->firstField + 5)->name, "confMaster");
    EXPECT_EQ(ZV_module.Field(changes->firstField + 5)->optional, 0);
    EXPECT_EQ(ZV_module.Field(changes->firstField + 3)->optional, 1);
}

// One value with its expected octets. hex is compared as text, so it must have the form Hex
// prints: upper-case pairs separated by single spaces.
struct Vector {
    const char* name;
    int type;
    void (*build)(Asn&);
    const char* hex;
};

// Each octet equals its index, so a shifted or swapped octet shows at once in the hex.
const unsigned char kGuid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// In the controlPort case, 80 40 holds the extension bit, a 0 for the absent hardwareIdentifier, a
// small number 0 for a bit map of one bit, and that bit set. An open type of 3 octets follows: 02
// is the integer's length and 06 B8 is 1720. The bit map ends at the last addition present, though
// the type has four. CallIdentityArg has neither marker nor optional parts, so its fixed-size GUID
// stands alone.
const Vector kVectors[] = {
    {"RegistrationRequestExt with only hardwareIdentifier", ZV_RegistrationRequestExt,
     [](Asn& v) { v.Add(ZV::RegistrationRequestExt::hardwareIdentifier, "AB"); }, "40 02 41 42"},
    {"RegistrationRequestExt with only controlPort", ZV_RegistrationRequestExt,
     [](Asn& v) { v.Add(ZV::RegistrationRequestExt::controlPort, 1720); }, "80 40 03 02 06 B8"},
    {"WrapUpDoneArg without extendDuration", ZV_WrapUpDoneArg,
     [](Asn& v) { v.Add(ZV::WrapUpDoneArg::reason, 3); }, "00 01 03"},
    {"CallIdentityArg: the GUID alone", ZV_CallIdentityArg,
     [](Asn& v) { v.Add(ZV::CallIdentityArg::callId, kGuid, 16); },
     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
    {"ExtendedServiceArg stopBlanking", ZV_ExtendedServiceArg,
     [](Asn& v) { v.Add(ZV::ExtendedServiceArg::stopBlanking); }, "40"},
    {"ExtendedServiceArg relay as an open type", ZV_ExtendedServiceArg,
     [](Asn& v) {
         // 80 is the extension bit with index 0, the first addition. 15 is the open type's length,
         // 21 octets: one of leading bits, 16 of GUID and two integers of two octets each.
         Asn& relay = v.Add(ZV::ExtendedServiceArg::relay);
         relay.Add(ZV::RelayOperation::moduleGUID, kGuid, 16);
         relay.Add(ZV::RelayOperation::relay, 1);
         relay.Add(ZV::RelayOperation::operation, 2);
     },
     "80 15 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 01 01 01 02"},
    {"a negative unconstrained INTEGER takes four octets", ZV_CallPriorityArg,
     [](Asn& v) { v.Add(ZV::CallPriorityArg::priority, -2); },
     "00 04 FF FF FF FE"},
    {"MuteArg", ZV_MuteArg, [](Asn& v) { v.Add(ZV::MuteArg::mute, true); }, "80"},
    {"HoldMusicArg with a multicast address", ZV_HoldMusicArg,
     [](Asn& v) {
         v.Add(ZV::HoldMusicArg::name, "moh");
         // After the name, 02 80 gives a bit map of two bits, 0 and 1, so only the second addition
         // is present. Its open type has 7 octets: 00 selects ipAddress, four hold the address,
         // and 13 8C is port 5004.
         Asn& ip = v.Add(ZV::HoldMusicArg::multicastAddr).Add(ZV::TransportAddress::ipAddress);
         const unsigned char address[4] = {239, 1, 2, 3};
         ip.Add(ZV::TransportAddress_ipAddress::ip, address, 4);
         ip.Add(ZV::TransportAddress_ipAddress::port, 5004);
     },
     "80 03 6D 6F 68 02 80 07 00 EF 01 02 03 13 8C"},
};

class ZVVectorTest : public ::testing::TestWithParam<Vector> {};

// Encodes, decodes the result into a fresh value and encodes that again. The second encoding
// stands in for a field-by-field comparison: a component lost or altered in decoding would change
// the octets.
TEST_P(ZVVectorTest, EncodesToTheAgreedBytes) {
    const Vector& v = GetParam();
    Asn value(ZV_module, v.type);
    v.build(value);
    std::string error;
    std::vector<uint8_t> bytes = EncodeBytes(value, &error);
    // Stops before the comparison, so that an encoding error is reported by its message and not as
    // a mismatch in hex.
    ASSERT_EQ(error, "");
    EXPECT_EQ(Hex(bytes), v.hex);
    Asn decoded(ZV_module, v.type);
    EXPECT_GE(DecodeBytes(decoded, bytes, &error), 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(Hex(EncodeBytes(decoded)), v.hex);
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique, so
// the descriptions go through CaseName first.
INSTANTIATE_TEST_SUITE_P(Values, ZVVectorTest, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& info) { return CaseName(info.param.name); });

TEST(ZVModuleTest, AdditionsOfANewerPBXAreSkipped) {
    // A RegistrationRequestExt from a PBX that knows a sixth addition:
    // extension bit, no hardwareIdentifier, a bit map of six bits (small
    // number 5) marking compressionBase and the unknown sixth, then the two
    // open types.
    Asn value(ZV_module, ZV_RegistrationRequestExt);
    std::string error;
    // The result 8 is the full length of the input: the unknown addition is stepped over by its
    // open-type length, 02, without its content BE EF being understood.
    EXPECT_EQ(DecodeBytes(value, FromHex("82 A2 02 01 07 02 BE EF"), &error), 8);
    EXPECT_EQ(error, "");
    // Index 2 because hardwareIdentifier is 0 and controlPort 1; additions continue the numbering
    // of the root components.
    EXPECT_EQ(value[2].Number(), 7) << "compressionBase";
    // Only compressionBase is stored; the skipped addition leaves no trace in the value.
    EXPECT_EQ(value.Count(), 1);
}

}  // namespace
