// The media capability model: capabilities as the calls build them, their
// H.245 values through PER and back as a received capability, copies, and
// the capability sets with their groups and stream addresses.

#include "h323/Asn.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/tables/H245_module.h"
#include "tests/h323/AsnFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using G7231 = H245::AudioCapability_g7231;
using Events = H245::AudioTelephonyEventCapability;
using NonStandard = H245::NonStandardParameter;
using H221 = H245::NonStandardIdentifier_h221NonStandard;
using Generic = H245::GenericCapability;
using Parameter = H245::GenericParameter;
using Element = H245::MultiplePayloadStreamElement;

// The generic data capability of a data application capability's value.
const Asn& GenericOf(const MSCap& cap) {
    // cap.value is dereferenced unchecked, so it must be set, and the capability must outlive the
    // reference returned here.
    return cap.value->Get(H245::DataApplicationCapability::application)
        .Get(H245::DataApplicationCapability_application::genericDataCapability);
}

// Takes exactly Length() bytes rather than stopping at a zero, so octet strings with zeros inside
// can be compared in full.
std::string BytesOf(const Asn& value) {
    return Hex(std::vector<uint8_t>(value.Bytes(), value.Bytes() + value.Length()));
}

// The capability as a peer receives it: its value under its kind in an
// H.245 Capability, PER-encoded, decoded and read back.
std::unique_ptr<MSCap> Received(const MSCap& cap) {
    Asn capability(H245_module, H245_Capability);
    // The kind doubles as the index of the alternative in H.245's Capability choice, so it can be
    // handed to Add as it stands and comes back from Choice() below.
    EXPECT_FALSE(capability.Add(cap.kind, *cap.value, true).IsNull());
    std::string error;
    std::vector<uint8_t> bytes = EncodeBytes(capability, &error);
    EXPECT_EQ(error, "");
    Asn decoded(H245_module, H245_Capability);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_GT(DecodeBytes(decoded, bytes, &error), 0) << error;
    // The decoded value is destroyed on return, so callers look at the fields the constructor
    // filled from it, such as kind, codec, frames and dataId.
    return std::make_unique<MSCap>(decoded.Choice(), decoded.Get(decoded.Choice()));
}

// ---- audio --------------------------------------------------------------------

TEST(MSCapTest, StdAudioFramesAndValues) {
    // A request for 0 frames takes the codec's default, 30 for the G.711 rows and 3 for G.722,
    // G.728 and G.729; a non-zero request such as 20 or 2 is kept. The last row has a codec number
    // for which no alternative is built.
    struct {
        int codec;
        int frames;
        int expected;
        bool alternative;
    } cases[] = {
        {MSCap::kG711Alaw64k, 0, 30, true}, {MSCap::kG711Ulaw64k, 20, 20, true}, {MSCap::kG711Ulaw56k, 0, 30, true},
        {MSCap::kG722_64k, 0, 3, true},     {MSCap::kG728, 0, 3, true},          {MSCap::kG729AnnexA, 0, 3, true},
        {MSCap::kG729AnnexAwAnnexB, 2, 2, true}, {12, 20, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        MSCap cap;
        cap.StdAudio(c.codec, c.frames);
        EXPECT_EQ(cap.kind, MSCap::kReceiveAndTransmitAudio);
        EXPECT_EQ(cap.codec, c.codec);
        EXPECT_EQ(cap.frames, c.expected);
        ASSERT_NE(cap.value, nullptr);
        // Codec and frames are stored in the fields even here, but the value has no alternative
        // chosen, shown as -1, so there is nothing to read under it or to send.
        if (!c.alternative) {
            EXPECT_EQ(cap.value->Choice(), -1);
            continue;
        }
        EXPECT_EQ(cap.value->Choice(), c.codec);
        // The codec number is also the choice index inside the audio value, and what lies under it
        // is the frame count.
        EXPECT_EQ(cap.value->Get(c.codec).Number(), c.expected);
        std::unique_ptr<MSCap> got = Received(cap);
        EXPECT_EQ(got->codec, c.codec);
        EXPECT_EQ(got->frames, c.expected);
    }
}

TEST(MSCapTest, G7231CarriesItsFramesAndSilenceSuppression) {
    // Kind 6 is kReceiveAndTransmitAudio. Unlike the plain codecs above, G.723.1 holds a sequence
    // under its alternative, so its default of 3 frames sits in a field of its own.
    MSCap cap(6, MSCap::kG7231, 0);
    const Asn& g7231 = cap.value->Get(MSCap::kG7231);
    EXPECT_EQ(g7231.Get(G7231::maxAl_sduAudioFrames).Number(), 3);
    EXPECT_FALSE(g7231.Get(G7231::silenceSuppression).Flag());
    // Tells a false that was written from a field that was never filled, which Flag() alone would
    // not show.
    EXPECT_TRUE(g7231.Contains(G7231::silenceSuppression));

    // Changed in the value and not in the capability's own field, so the flag checked below can
    // have come only from decoding.
    cap.value->Get(MSCap::kG7231).Get(G7231::silenceSuppression).Set(true);
    std::unique_ptr<MSCap> got = Received(cap);
    EXPECT_EQ(got->codec, MSCap::kG7231);
    EXPECT_EQ(got->frames, 3);
    EXPECT_TRUE(got->silenceSuppression);
}

// ---- the constructors the calls use -----------------------------------------------

TEST(MSCapTest, KindsTheConstructorsBuild) {
    // The literal numbers in this test pin the constants: a kind is an index into the H.245
    // Capability choice, and a renumbered constant would send the capability under another
    // alternative.
    MSCap alaw(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30);
    EXPECT_EQ(alaw.kind, 6);
    MSCap receiveOnly(MSCap::kReceiveAudio, MSCap::kG711Ulaw64k, 30);
    EXPECT_EQ(receiveOnly.kind, 4);
    EXPECT_EQ(receiveOnly.codec, 3);

    MSCap dtmf(MSCap::kReceiveUserInput, MSCap::kDtmf);
    EXPECT_EQ(dtmf.kind, 15);
    EXPECT_EQ(dtmf.value->Choice(), MSCap::kDtmf);
    EXPECT_EQ(Received(dtmf)->kind, 15);

    MSCap events(MSCap::kTelephoneEvent, 101, "0-15");
    EXPECT_EQ(events.kind, 22);
    EXPECT_EQ(events.value->Get(Events::dynamicRTPPayloadType).Number(), 101);
    EXPECT_STREQ(events.value->Get(Events::audioTelephoneEvent).Text(), "0-15");
    EXPECT_EQ(Received(events)->kind, 22);

    // This kind starts as a bare container. It counts as set although its value stays null until
    // BuildMultiplePayloads() runs, so IsSet() is no proof that value can be dereferenced.
    MSCap multiple(MSCap::kMultiplePayload, 0, 0, 0, 0, 0);
    EXPECT_EQ(multiple.kind, 25);
    EXPECT_EQ(multiple.value, nullptr);
    EXPECT_TRUE(multiple.IsSet());

    // Kinds a constructor does not build leave the capability unset.
    EXPECT_TRUE(MSCap(MSCap::kReceiveData, 1, 2, 0, 0, 0).IsNotSet());
    // kReceiveAudio is accepted with a codec and a frame count, as above, but not with the
    // argument lists of telephone events, generic data or non-standard data. Which kinds are valid
    // depends on the constructor chosen.
    EXPECT_TRUE(MSCap(MSCap::kReceiveAudio, 101, "0-15").IsNotSet());
    EXPECT_TRUE(MSCap(MSCap::kReceiveAudio, "0.0.22.1", nullptr, 0, 64000).IsNotSet());
    EXPECT_TRUE(MSCap(MSCap::kReceiveAudio, 180, 0, 1, nullptr, 0).IsNotSet());
    EXPECT_TRUE(MSCap().IsNotSet());
}

TEST(MSCapTest, VideoCapabilities) {
    // The bit rate is stored as given. H.245 counts it in units of 100 bit/s, so 3840 stands for
    // 384 kbit/s and the caller does the scaling for video.
    MSCap h263(MSCap::kReceiveAndTransmitVideo, MSCap::kH263, 3840);
    // videoTag is the index in the video choice: 3 for H.263 here and 1 for H.261 below.
    EXPECT_EQ(h263.videoTag, 3);
    EXPECT_EQ(h263.value->Get(MSCap::kH263).Get(H245::H263VideoCapability::maxBitRate).Number(), 3840);
    std::unique_ptr<MSCap> got = Received(h263);
    EXPECT_EQ(got->kind, 3);
    EXPECT_EQ(got->videoTag, 3);

    MSCap h261(MSCap::kReceiveVideo, MSCap::kH261, 640);
    EXPECT_EQ(h261.kind, 1);
    EXPECT_EQ(Received(h261)->videoTag, 1);

    // Tag 2 lies between the two codecs that are built, and leaves the value without a chosen
    // alternative.
    MSCap other(MSCap::kReceiveAndTransmitVideo, 2, 100);
    EXPECT_EQ(other.value->Choice(), -1);
}

TEST(MSCapTest, NonStandardDataIsTakenAtTheGivenLength) {
    // The zeros at the second and fourth place would cut the data short if it were handled as a C
    // string.
    const unsigned char data[] = {0x01, 0x00, 0x02, 0x00};
    MSCap cap(MSCap::kNonStandard, 180, 0, 0x1234, data, 4);
    EXPECT_EQ(cap.kind, 0);
    EXPECT_EQ(BytesOf(cap.value->Get(NonStandard::data)), "01 00 02 00");
    const Asn& identifier = cap.value->Get(NonStandard::nonStandardIdentifier);
    const Asn& h221 = identifier.Get(H245::NonStandardIdentifier::h221NonStandard);
    EXPECT_EQ(h221.Get(H221::t35CountryCode).Number(), 180);
    EXPECT_EQ(h221.Get(H221::manufacturerCode).Number(), 0x1234);
    EXPECT_EQ(Received(cap)->kind, 0);

    // The length decides and not the pointer: valid data with length 0 gives an empty octet
    // string.
    MSCap empty(MSCap::kNonStandard, 180, 0, 1, data, 0);
    EXPECT_EQ(empty.value->Get(NonStandard::data).Length(), 0);
}

TEST(MSCapTest, GenericDataPutsBinaryDataWhereItsApplicationWantsIt) {
    // V.150.1 parameters are PER octets, zeros included.
    const unsigned char v150[] = {0x34, 0x00, 0xE0, 0x00, 0x07};
    MSCap modemRelay(MSCap::kReceiveAndTransmitData, "0.0.22.0.1", v150, 5, 64000);
    EXPECT_EQ(modemRelay.kind, 9);
    EXPECT_EQ(modemRelay.dataId, "0.0.22.0.1");
    // The data constructor takes plain bit/s and scales it itself: 64000 / 100 = 640. The video
    // constructor above expects a rate already scaled.
    EXPECT_EQ(modemRelay.value->Get(H245::DataApplicationCapability::maxBitRate).Number(), 640);
    const Asn& generic = GenericOf(modemRelay);
    const Asn& identifier = generic.Get(Generic::capabilityIdentifier);
    EXPECT_STREQ(identifier.Get(H245::CapabilityIdentifier::standard).Text(), "0.0.22.0.1");
    // For this identifier the five bytes go unchanged into the raw field, and the parameter list
    // must stay absent.
    EXPECT_EQ(BytesOf(generic.Get(Generic::nonCollapsingRaw)), "34 00 E0 00 07");
    EXPECT_FALSE(generic.Contains(Generic::nonCollapsing));

    const unsigned char text[] = {'A', 0x00, 'B'};
    // For this identifier the bytes are wrapped in a parameter list instead: parameter 0 holds
    // them as an octet string, here with a zero in the middle, and parameter 1 is a flag.
    MSCap relay(MSCap::kReceiveAndTransmitData, "0.0.22.1", text, 3, 64000);
    const Asn& parameters = GenericOf(relay).Get(Generic::nonCollapsing);
    ASSERT_EQ(parameters.Count(), 2);
    const Asn& textParameter = parameters.Get(0u);
    EXPECT_EQ(textParameter.Get(Parameter::parameterIdentifier).Get(H245::ParameterIdentifier::standard).Number(), 0);
    EXPECT_EQ(BytesOf(textParameter.Get(Parameter::parameterValue).Get(H245::ParameterValue::octetString)), "41 00 42");
    const Asn& flagParameter = parameters.Get(1u);
    EXPECT_EQ(flagParameter.Get(Parameter::parameterIdentifier).Get(H245::ParameterIdentifier::standard).Number(), 1);
    // In H.245 a logical parameter has no content; its presence in the list is the whole message.
    EXPECT_EQ(flagParameter.Get(Parameter::parameterValue).Choice(), H245::ParameterValue::logical);

    // A pointer with length 0 still yields a list, with one parameter instead of two. A null
    // pointer, in the next case, yields no list at all.
    MSCap relayWithoutData(MSCap::kTransmitData, "0.0.22.1", text, 0, 64000);
    EXPECT_EQ(GenericOf(relayWithoutData).Get(Generic::nonCollapsing).Count(), 1);
    MSCap noData(MSCap::kReceiveData, "0.0.22.1", nullptr, 0, 64000);
    EXPECT_FALSE(GenericOf(noData).Contains(Generic::nonCollapsing));
    // With an identifier that has neither layout, the data is dropped from both fields instead of
    // being sent in a guessed form.
    MSCap otherApplication(MSCap::kReceiveData, "1.2.3", text, 3, 64000);
    EXPECT_FALSE(GenericOf(otherApplication).Contains(Generic::nonCollapsing));
    EXPECT_FALSE(GenericOf(otherApplication).Contains(Generic::nonCollapsingRaw));

    // Emptied first so that the message looked for below must come from this decoding and not from
    // an earlier test.
    TestConsole().Clear();
    std::unique_ptr<MSCap> got = Received(modemRelay);
    EXPECT_EQ(got->kind, 9);
    EXPECT_EQ(got->dataId, "0.0.22.0.1");
    EXPECT_TRUE(TestConsole().Contains("MSCap::SetCapability - Generic Data Capability Identifier '0.0.22.0.1'"));
    EXPECT_EQ(Received(relay)->dataId, "0.0.22.1");
}

// ---- multiple payloads ---------------------------------------------------------------

MSCap* WithPayloadType(MSCap* cap, int type) {
    // Hands back the same pointer so that the call can be nested inside AddSubCap(); ownership
    // does not change here.
    cap->payloadType = type;
    return cap;
}

TEST(MSCapTest, MultiplePayloadsBuildAndReadBack) {
    MSCap multiple(MSCap::kMultiplePayload, 0, 0, 0, 0, 0);
    // AddSubCap() is given heap objects that the test never deletes: from here on they belong to
    // the container.
    multiple.AddSubCap(WithPayloadType(new MSCap(6, MSCap::kG711Alaw64k, 30), 8));
    multiple.AddSubCap(WithPayloadType(new MSCap(9, "0.0.22.1", nullptr, 0, 64000), 100));
    multiple.AddSubCap(new MSCap(15, MSCap::kDtmf));  // no data type: left out
    multiple.AddSubCap(new MSCap(3, MSCap::kH263, 3840));
    // Has to follow the last AddSubCap(), since it makes the value from the sub-capabilities
    // present. Four went in and three elements come out, so the video capability, added fourth, is
    // element 2.
    multiple.BuildMultiplePayloads();
    ASSERT_NE(multiple.value, nullptr);
    const Asn& elements = multiple.value->Get(H245::MultiplePayloadStream::elements);
    ASSERT_EQ(elements.Count(), 3);
    EXPECT_EQ(elements.Get(0u).Get(Element::dataType).Choice(), H245::DataType::audioData);
    EXPECT_EQ(elements.Get(0u).Get(Element::payloadType).Number(), 8);
    EXPECT_EQ(elements.Get(1u).Get(Element::dataType).Choice(), H245::DataType::data);
    EXPECT_EQ(elements.Get(2u).Get(Element::dataType).Choice(), H245::DataType::videoData);
    // A payload type that was never set is left out of the element, and reads back as 0 further
    // down.
    EXPECT_FALSE(elements.Get(2u).Contains(Element::payloadType));

    // As it arrives in an H.245 message.
    std::string error;
    // Encoded under its own type and not inside a Capability, so Received() does not fit here.
    std::vector<uint8_t> bytes = EncodeBytes(*multiple.value, &error);
    ASSERT_EQ(error, "");
    Asn decoded(H245_module, H245_MultiplePayloadStream);
    ASSERT_GT(DecodeBytes(decoded, bytes), 0);
    MSCap got(MSCap::kMultiplePayload, decoded);
    ASSERT_EQ(got.SubCapCount(), 3);
    // A data type names audio, data or video but no direction, so the kinds come back as the
    // receiving ones: 6 becomes 4, 9 becomes 7 and 3 becomes 1.
    EXPECT_EQ(got.SubCap(0)->kind, 4);
    EXPECT_EQ(got.SubCap(0)->codec, MSCap::kG711Alaw64k);
    EXPECT_EQ(got.SubCap(0)->payloadType, 8);
    EXPECT_EQ(got.SubCap(1)->kind, 7);
    EXPECT_EQ(got.SubCap(1)->dataId, "0.0.22.1");
    EXPECT_EQ(got.SubCap(1)->payloadType, 100);
    EXPECT_EQ(got.SubCap(2)->kind, 1);
    EXPECT_EQ(got.SubCap(2)->videoTag, 3);
    EXPECT_EQ(got.SubCap(2)->payloadType, 0);
}

// ---- copies and comparison --------------------------------------------------------------

TEST(MSCapTest, CopiesAreDeepAndReplaceWhatWasThere) {
    MSCap two(MSCap::kMultiplePayload, 0, 0, 0, 0, 0);
    two.AddSubCap(new MSCap(6, MSCap::kG711Alaw64k, 30));
    two.AddSubCap(new MSCap(6, MSCap::kG711Ulaw64k, 20));
    two.BuildMultiplePayloads();
    two.entryNumber = 4;
    two.SetPayloadType(97, "0-16");
    // The target begins with three sub-capabilities against the source's two, so an assignment
    // that appended or merely overwrote would show in the count.
    MSCap three(MSCap::kMultiplePayload, 0, 0, 0, 0, 0);
    for (int i = 0; i < 3; ++i)
        three.AddSubCap(new MSCap(6, MSCap::kG722_64k, 3));
    three = two;
    ASSERT_EQ(three.SubCapCount(), 2);
    EXPECT_EQ(three.SubCap(1)->codec, MSCap::kG711Ulaw64k);
    EXPECT_EQ(three.entryNumber, 4);
    EXPECT_EQ(three.payloadType, 97);
    EXPECT_EQ(three.payloadText, "0-16");
    ASSERT_NE(three.value, nullptr);
    // Different addresses for the value and the sub-capabilities: a shared pointer would leave
    // both objects owning the same memory.
    EXPECT_NE(three.value, two.value);
    EXPECT_NE(three.SubCap(0), two.SubCap(0));

    MSCap copy(two);
    // Unsetting the source after the copy proves independence: the copy must still have both its
    // sub-capabilities and both elements of its value.
    two.UnSet();
    EXPECT_TRUE(two.IsNotSet());
    EXPECT_EQ(copy.SubCapCount(), 2);
    EXPECT_EQ(copy.value->Get(H245::MultiplePayloadStream::elements).Count(), 2);

    // The overload with a number replaces the text "0-16" set earlier, so at most one of the two
    // descriptions is in force after the call.
    copy.SetPayloadType(101, 2833);
    EXPECT_EQ(copy.payloadValue, 2833);
    EXPECT_EQ(copy.payloadText, "");
}

TEST(MSCapTest, CapabilitiesCompareByCodecAndFrames) {
    // Kinds 6 and 4 differ and still compare equal, so direction plays no part; the next two lines
    // vary the frames and then the codec.
    EXPECT_TRUE(MSCap(6, 3, 20) == MSCap(4, 3, 20));
    EXPECT_FALSE(MSCap(6, 3, 20) == MSCap(6, 3, 30));
    EXPECT_FALSE(MSCap(6, 1, 30) == MSCap(6, 3, 30));
}

// ---- sets and groups ------------------------------------------------------------------------

MSCaps* Set(const std::vector<std::pair<int, int>>& firstGroup) {
    // The caller owns the result. The group is made even for an empty list, which gives a set with
    // one empty group, and each pair is a codec and its frames.
    auto* caps = new MSCaps();
    MSCapsGroup* group = caps->AddGroup();
    for (const auto& c : firstGroup)
        caps->Add(new MSCap(6, c.first, c.second), group);
    return caps;
}

TEST(MSCapsTest, FindAudioCapPrefersFramesNearTheRequest) {
    // With 20 frames asked for, 25 wins over 30 and 10 in the first row, being 5 away instead of
    // 10. In the second, 10 and 30 are equally far and the result is 10, which is both the first
    // and the smaller. The codec comes before the frames: codec 1 with exactly 20 loses to codec 3
    // with 30.
    struct {
        std::vector<std::pair<int, int>> caps;
        int codec;
        int frames;
        int found;  // position in the group, -1 none
    } cases[] = {
        {{{3, 30}, {3, 10}, {3, 25}}, 3, 20, 2},
        {{{3, 10}, {3, 30}}, 3, 20, 0},
        {{{3, 10}, {3, 15}, {3, 40}}, 3, 20, 1},
        {{{3, 30}, {3, 40}, {3, 25}}, 3, 20, 2},
        {{{1, 20}, {3, 30}}, 3, 20, 1},
        {{{1, 20}}, 3, 20, -1},
        {{}, 3, 20, -1},
    };
    for (const auto& c : cases) {
        std::unique_ptr<MSCaps> caps(Set(c.caps));
        MSCap* found = caps->FindAudioCap(c.codec, c.frames);
        // Compares addresses: the search must return the set's own object and not an equal copy.
        EXPECT_EQ(found, c.found < 0 ? nullptr : caps->GetGroup(0)->GetCap(c.found));
    }
    // A set without any group is a different case from the empty group in the last row, and must
    // not be indexed.
    MSCaps none;
    EXPECT_EQ(none.FindAudioCap(3, 20), nullptr);

    // Only the first group counts.
    std::unique_ptr<MSCaps> caps(Set({{1, 30}}));
    // Added without a group, this exact match lands in a second group of its own, where the search
    // does not look.
    caps->Add(new MSCap(6, 3, 20));
    EXPECT_EQ(caps->FindAudioCap(3, 20), nullptr);
}

TEST(MSCapsTest, FindDataCapMatchesTheIdentifierPrefix) {
    MSCaps caps;
    // An audio capability with no data identifier comes first, so the search has to pass over it,
    // and the data capabilities stand at positions 1 and 2.
    caps.Add(new MSCap(6, 1, 30));
    MSCapsGroup* data = caps.AddGroup();
    caps.Add(new MSCap(9, "0.0.22.0.1", nullptr, 0, 64000), data);
    caps.Add(new MSCap(9, "0.0.22.1", nullptr, 0, 64000));
    EXPECT_EQ(caps.FindDataCap("0.0.22.0"), caps.GetCap(1));
    EXPECT_EQ(caps.FindDataCap("0.0.22.1"), caps.GetCap(2));
    // The match exists at position 2 but lies in another group, and naming a group confines the
    // search to it.
    EXPECT_EQ(caps.FindDataCap("0.0.22.1", data), nullptr);
    // The prefix fits both identifiers; the group settles which one is returned.
    EXPECT_EQ(caps.FindDataCap("0.0.22", data), caps.GetCap(1));
    EXPECT_EQ(caps.FindDataCap("1.2"), nullptr);
}

TEST(MSCapsTest, StreamAddressesOfAGroupCarryItsFirstCapability) {
    MSCaps caps;
    EXPECT_EQ(caps.GetForwardMSA(0), nullptr);
    MSCapsGroup* group = caps.AddGroup();
    // A group exists now, but no address has been attached to it, which gives null just as a
    // missing group does.
    EXPECT_EQ(caps.GetForwardMSA(0), nullptr);
    EXPECT_EQ(caps.GetReverseMSA(0), nullptr);
    group->forward = new MSA();
    group->forward->channel = 3;
    // The group's own object is returned, so changes made through the pointer reach the group.
    EXPECT_EQ(caps.GetForwardMSA(0), group->forward);
    // An empty group has no capability to lend, and the address is returned all the same.
    EXPECT_TRUE(group->forward->cap.IsNotSet());
    caps.Add(new MSCap(6, 3, 20), group);
    caps.Add(new MSCap(6, 1, 30), group);
    // Asked for again once the group has members. The address now carries the first of them, codec
    // 3 with 20 frames, and not the codec 1 added after it.
    MSA* forward = caps.GetForwardMSA(0);
    ASSERT_NE(forward, nullptr);
    EXPECT_EQ(forward->cap.codec, 3);
    EXPECT_EQ(forward->cap.frames, 20);
    EXPECT_EQ(caps.GetForwardMSA(1), nullptr);
}

TEST(MSCapsTest, SetsCompareInAnyOrder) {
    std::unique_ptr<MSCaps> a(Set({{1, 30}, {3, 20}, {5, 3}}));
    std::unique_ptr<MSCaps> b(Set({{5, 3}, {1, 30}, {3, 20}}));
    EXPECT_TRUE(*a == *b);
    // Differs from the first set in one frame count alone, 30 against 20 for codec 3.
    std::unique_ptr<MSCaps> c(Set({{5, 3}, {1, 30}, {3, 30}}));
    EXPECT_FALSE(*a == *c);
    // Everything in this set is also in the first, so a check that merely looked up its members
    // there would wrongly find them equal.
    std::unique_ptr<MSCaps> d(Set({{5, 3}, {1, 30}}));
    EXPECT_FALSE(*a == *d);
}

TEST(MSCapsTest, CopyKeepsGroupMembershipByPosition) {
    MSCaps source;
    MSCapsGroup* audio = source.AddGroup();
    MSCapsGroup* video = source.AddGroup();
    // Audio and video are added alternately, so the audio group owns positions 0 and 2. A copy
    // cannot assume that a group's members are neighbours.
    source.Add(new MSCap(6, 1, 30), audio);
    source.Add(new MSCap(3, MSCap::kH263, 3840), video);
    source.Add(new MSCap(6, 3, 20), audio);
    source.AddGroup();  // empty
    audio->forward = new MSA();
    audio->forward->channel = 5;
    audio->reverse = new MSA();
    audio->reverse->session = 2;
    audio->reverse->rtp = SockAddr(0x7F000001ul, 6600);

    MSCaps copy;
    copy.Add(new MSCap(6, 5, 3));  // replaced by the copy
    copy = source;
    ASSERT_EQ(copy.Count(), 3);
    ASSERT_EQ(copy.GroupCount(), 3);
    MSCapsGroup* copiedAudio = copy.GetGroup(0);
    MSCapsGroup* copiedVideo = copy.GetGroup(1);
    ASSERT_EQ(copiedAudio->Count(), 2);
    // Group members are pointers into the set's own list. The copied group must point to the
    // copy's objects at the same positions, or it would dangle once the source is cleared.
    EXPECT_EQ(copiedAudio->GetCap(0), copy.GetCap(0));
    EXPECT_EQ(copiedAudio->GetCap(1), copy.GetCap(2));
    ASSERT_EQ(copiedVideo->Count(), 1);
    EXPECT_EQ(copiedVideo->GetCap(0), copy.GetCap(1));
    EXPECT_NE(copiedVideo->GetCap(0), source.GetCap(1));
    EXPECT_EQ(copy.GetGroup(2)->Count(), 0);
    ASSERT_NE(copiedAudio->forward, nullptr);
    EXPECT_NE(copiedAudio->forward, audio->forward);
    EXPECT_EQ(copiedAudio->forward->channel, 5);
    EXPECT_EQ(copiedAudio->reverse->session, 2);
    EXPECT_EQ(copiedAudio->reverse->rtp.Port(), 6600);
    // A group without an address stays without one; copying must not create a default.
    EXPECT_EQ(copy.GetGroup(1)->forward, nullptr);

    // The copy stands on its own.
    source.Clear();
    // Second in the audio group and third in the set, this is the capability with codec 3, read
    // after the source has let go of its own.
    EXPECT_EQ(copy.GetGroup(0)->GetCap(1)->codec, 3);
    MSCaps again(copy);
    EXPECT_TRUE(again == copy);
}

TEST(MSCapsTest, AddWithoutAGroupMakesOne) {
    MSCaps caps;
    caps.Add(new MSCap(6, 1, 30));
    caps.Add(new MSCap(6, 3, 30));
    // Two additions without a group give two groups, so the second capability does not join the
    // group made for the first.
    EXPECT_EQ(caps.GroupCount(), 2);
    EXPECT_EQ(caps.GetGroup(1)->GetCap(0), caps.GetCap(1));
    EXPECT_EQ(caps.GetGroup(2), nullptr);
}

// ---- stream addresses ------------------------------------------------------------------------

TEST(MSATest, DefaultsCopiesAndReset) {
    MSA msa;
    EXPECT_EQ(msa.channel, 1);
    EXPECT_EQ(msa.session, 1);
    EXPECT_EQ(msa.associatedSession, 0);
    EXPECT_EQ(msa.eventPayloadType, 101);
    EXPECT_TRUE(msa.cap.IsNotSet());

    // The fields get values other than their defaults, so that one forgotten in a copy shows up as
    // its default below.
    msa.rtp = SockAddr(0x7F000001ul, 6600);
    msa.rtcp = SockAddr(0x7F000001ul, 6601);
    msa.channel = 2;
    msa.session = 3;
    msa.associatedSession = 1;
    msa.cap = MSCap(6, 3, 20);
    msa.eventPayloadType = 96;
    MSA copy(msa);
    MSA assigned;
    // Assignment is checked apart from the copy constructor, through the same loop, as each could
    // miss a field on its own.
    assigned = msa;
    for (const MSA* m : {&copy, &assigned}) {
        EXPECT_EQ(m->rtp, msa.rtp);
        EXPECT_EQ(m->rtcp.Port(), 6601);
        EXPECT_EQ(m->channel, 2);
        EXPECT_EQ(m->session, 3);
        EXPECT_EQ(m->associatedSession, 1);
        EXPECT_EQ(m->cap.codec, 3);
        EXPECT_EQ(m->eventPayloadType, 96);
    }

    msa.Default();
    EXPECT_EQ(msa.channel, 1);
    EXPECT_EQ(msa.session, 1);
    EXPECT_EQ(msa.associatedSession, 0);
    EXPECT_TRUE(msa.cap.IsNotSet());
    EXPECT_EQ(msa.eventPayloadType, 101);
    // Default() resets the numbers and the capability but keeps the transport address, so a caller
    // that wants the address gone must clear it separately.
    EXPECT_EQ(msa.rtp.Port(), 6600);
}

}  // namespace
