/*
 * Checks that the V.150.1 modem-over-IP capability class turns its plain fields into PER octets
 * and back. Some tests go through the class in both directions; others build the value with the
 * generic Asn type, so that Decode meets messages with parts left out. ExpectDefaults is the
 * common yardstick: it states what a fresh, reset or failed object must hold. Decode targets are
 * often filled with other values first, to show that decoding replaces old state instead of adding
 * to it.
 */
#include "h323/V150MoIPCapability.h"

#include "h323/Asn.h"
#include "h323/tables/V150_module.h"
#include "tests/h323/AsnFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Capability = V150::V150MoIPCapability;
using Modulations = V150::V150MoIPCapability_modulationSupport;

// Also used after a decode that changed one field: the test checks that field, puts its default
// back and calls this for the rest. A changed default in the class has to be changed here too.
void ExpectDefaults(const V150MoIPCapability& c) {
    EXPECT_EQ(c.modemRelayType, 1);
    EXPECT_EQ(c.gatewayType, 0);
    EXPECT_EQ(c.dtcx, 0);
    EXPECT_EQ(c.callDiscriminationMode, 0);
    EXPECT_EQ(c.maxPayloadSizeChannel0, 140);
    EXPECT_EQ(c.maxPayloadSizeChannel1, 132);
    EXPECT_EQ(c.maxWindowSizeChannel1, 32);
    EXPECT_EQ(c.maxPayloadSizeChannel2, 132);
    EXPECT_EQ(c.maxWindowSizeChannel2, 8);
    EXPECT_EQ(c.maxPayloadSizeChannel3, 140);
    EXPECT_EQ(c.modulationSupport, 0u);
    EXPECT_EQ(c.compressionMode, 0u);
    EXPECT_EQ(c.numTxCodewords, 256);
    EXPECT_EQ(c.numRxCodewords, 256);
    EXPECT_EQ(c.maxTxStringLength, 32);
    EXPECT_EQ(c.maxRxStringLength, 32);
    EXPECT_EQ(c.lenTxHistory, 512);
    EXPECT_EQ(c.lenRxHistory, 512);
    EXPECT_EQ(c.numCodewords, 512);
    EXPECT_EQ(c.maxStringLength, 6);
    EXPECT_EQ(c.delayedJMEnabled, 0);
}

// Encode returns the number of octets written, or a negative value on failure. On failure the
// result is an empty vector, so the caller's own checks still run and fail without reading stale
// buffer content.
std::vector<uint8_t> Encode(const V150MoIPCapability& c) {
    std::vector<uint8_t> buffer(64);
    int n = c.Encode(buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_GT(n, 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
}

TEST(V150MoIPCapabilityTest, DefaultsEncodeAndDecodeBack) {
    V150MoIPCapability capability;
    ExpectDefaults(capability);
    // u-mr, ntcx, audio; sprtParameters 140, 132, 32, 132, 8, 140 (each at
    // its lower bound); empty modulationSupport and compressionMode; false.
    std::vector<uint8_t> bytes = Encode(capability);
    EXPECT_EQ(Hex(bytes), "34 07 E0 00 00 00 00 00 00 00 00");
    V150MoIPCapability decoded;
    // Differs from the default of 8, so the check below passes only if Decode really writes the
    // field.
    decoded.maxWindowSizeChannel2 = 30;
    // Unlike Encode, Decode reports success as 0 and not as an octet count.
    EXPECT_EQ(decoded.Decode(bytes.data(), static_cast<int>(bytes.size())), 0);
    ExpectDefaults(decoded);
}

// Each value set here differs from its default, so a field that either direction forgets comes
// back as the default and is caught. A field added to the class needs a non-default value here and
// a check below.
TEST(V150MoIPCapabilityTest, EveryFieldRoundTrips) {
    V150MoIPCapability c;
    c.modemRelayType = 0;
    c.gatewayType = 2;
    c.dtcx = 1;
    c.callDiscriminationMode = 2;
    c.maxPayloadSizeChannel0 = 256;
    c.maxPayloadSizeChannel1 = 200;
    c.maxWindowSizeChannel1 = 96;
    // One above the lower bound of 132, as 141 is for channel 3, which would show an offset lost
    // or applied twice.
    c.maxPayloadSizeChannel2 = 133;
    c.maxWindowSizeChannel2 = 32;
    c.maxPayloadSizeChannel3 = 141;
    // Bits 0 to 16, all 17 of them; a modulation's bit number is its component number in the ASN.1
    // type.
    c.modulationSupport = 0x1FFFF;
    c.compressionMode = V150MoIPCapability::kMnp5 | V150MoIPCapability::kV44 | V150MoIPCapability::kV42bis;
    c.numTxCodewords = 65535;
    c.numRxCodewords = 300;
    c.maxTxStringLength = 255;
    c.maxRxStringLength = 33;
    c.lenTxHistory = 1024;
    c.lenRxHistory = 513;
    c.numCodewords = 4096;
    c.maxStringLength = 250;
    c.delayedJMEnabled = 1;
    std::vector<uint8_t> bytes = Encode(c);
    V150MoIPCapability d;
    // ASSERT stops the test here, since comparing the fields after a failed decode would only add
    // noise.
    ASSERT_EQ(d.Decode(bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(d.modemRelayType, 0);
    EXPECT_EQ(d.gatewayType, 2);
    EXPECT_EQ(d.dtcx, 1);
    EXPECT_EQ(d.callDiscriminationMode, 2);
    EXPECT_EQ(d.maxPayloadSizeChannel0, 256);
    EXPECT_EQ(d.maxPayloadSizeChannel1, 200);
    EXPECT_EQ(d.maxWindowSizeChannel1, 96);
    EXPECT_EQ(d.maxPayloadSizeChannel2, 133);
    EXPECT_EQ(d.maxWindowSizeChannel2, 32);
    EXPECT_EQ(d.maxPayloadSizeChannel3, 141);
    EXPECT_EQ(d.modulationSupport, 0x1FFFFu);
    // The three compression flags together fill bits 0 to 2, hence 7.
    EXPECT_EQ(d.compressionMode, 7u);
    EXPECT_EQ(d.numTxCodewords, 65535);
    EXPECT_EQ(d.numRxCodewords, 300);
    EXPECT_EQ(d.maxTxStringLength, 255);
    EXPECT_EQ(d.maxRxStringLength, 33);
    EXPECT_EQ(d.lenTxHistory, 1024);
    EXPECT_EQ(d.lenRxHistory, 513);
    EXPECT_EQ(d.numCodewords, 4096);
    EXPECT_EQ(d.maxStringLength, 250);
    EXPECT_EQ(d.delayedJMEnabled, 1);
}

// A capability value with only the parts the test adds.
std::vector<uint8_t> EncodeValue(void (*build)(Asn&)) {
    // The parts added here carry the default values, so decoding the bare value must satisfy
    // ExpectDefaults. sprtParameters and compressionMode are left to the build callback; the
    // class's own Encode writes both even for defaults, so it can't produce these messages.
    Asn value(V150_module, V150_V150MoIPCapability);
    value.Add(Capability::modemRelayType).Add(V150::V150MoIPCapability_modemRelayType::u_mr);
    value.Add(Capability::gatewayType).Add(V150::V150MoIPCapability_gatewayType::ntcx);
    value.Add(Capability::callDiscriminationMode).Add(V150::V150MoIPCapability_callDiscriminationMode::audio);
    value.Add(Capability::modulationSupport);
    value.Add(Capability::delayedJMEnabled, false);
    build(value);
    return EncodeBytes(value);
}

TEST(V150MoIPCapabilityTest, AbsentSprtParametersKeepTheirDefaults) {
    std::vector<uint8_t> none = EncodeValue([](Asn&) {});
    V150MoIPCapability c;
    ASSERT_EQ(c.Decode(none.data(), static_cast<int>(none.size())), 0);
    ExpectDefaults(c);

    // Here sprtParameters is present but holds a single component, so the defaults must apply to
    // each component and not just to the group as a whole.
    std::vector<uint8_t> one = EncodeValue([](Asn& v) {
        v.Add(Capability::sprtParameters).Add(V150::V150MoIPCapability_sprtParameters::maxWindowSizeChannel2, 16);
    });
    ASSERT_EQ(c.Decode(one.data(), static_cast<int>(one.size())), 0);
    EXPECT_EQ(c.maxWindowSizeChannel2, 16);
    // Undoes the one expected difference so that the remaining fields can be compared with the
    // defaults.
    c.maxWindowSizeChannel2 = 8;
    ExpectDefaults(c);
}

TEST(V150MoIPCapabilityTest, TheMasksAreRebuiltFromWhatIsPresent) {
    std::vector<uint8_t> bytes = EncodeValue([](Asn& v) {
        // Looks up the component EncodeValue has already added, where the compression part below
        // has to be added first.
        Asn& modulations = v[Capability::modulationSupport];
        modulations.Add(Modulations::v34FullDuplex);
        modulations.Add(Modulations::v92Digital);
        v.Add(Capability::compressionMode)
            .Add(V150::V150MoIPCapability_compressionMode::v42bis)
            .Add(V150::V150MoIPCapability_compressionMode_v42bis::maxStringLength, 100);
    });
    V150MoIPCapability c;
    // All bits are set beforehand, so a Decode that only switched bits on would leave extra ones
    // and fail.
    c.modulationSupport = 0xFFFFFFFF;
    c.compressionMode = 0xFF;
    ASSERT_EQ(c.Decode(bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(c.modulationSupport, (1u << Modulations::v34FullDuplex) | (1u << Modulations::v92Digital));
    EXPECT_EQ(c.compressionMode, V150MoIPCapability::kV42bis);
    EXPECT_EQ(c.maxStringLength, 100);
    // Absent from the message while its neighbour maxStringLength is present, so it takes its
    // default.
    EXPECT_EQ(c.numCodewords, 512);
}

TEST(V150MoIPCapabilityTest, FailuresAreNegative) {
    V150MoIPCapability c;
    c.maxPayloadSizeChannel0 = 100;  // below 140
    unsigned char buffer[64];
    EXPECT_LT(c.Encode(buffer, sizeof buffer), 0);
    // Resets the object so that the next failure can come only from the value set after it, not
    // from the one before.
    c.Default();
    c.modemRelayType = 5;  // no such alternative
    EXPECT_LT(c.Encode(buffer, sizeof buffer), 0);
    c.Default();
    // The defaults need 11 octets, as the first test shows, so 4 can't hold them.
    EXPECT_LT(c.Encode(buffer, 4), 0) << "too small a buffer";

    // The first octet of the default encoding on its own: a valid start that ends too early.
    const unsigned char garbage[] = {0x34};
    V150MoIPCapability d;
    d.gatewayType = 2;
    EXPECT_LT(d.Decode(garbage, sizeof garbage), 0);
    // The 2 set above must be gone: a failed Decode leaves defaults, not the earlier content.
    ExpectDefaults(d);
    EXPECT_LT(d.Decode(nullptr, 0), 0);
}

}  // namespace
