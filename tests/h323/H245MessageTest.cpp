// H.245 messages: the capability set with its table and alternative sets,
// the logical-channel messages with their addresses, data types and
// payload types, the refusals that keep a message H.245 would reject from
// being built, the coding into lent storage, and fast-start elements.

#include "h323/FastStart.h"
#include "h323/H245Message.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSBuf.h"
#include "network/SockAddr.h"
#include "tests/h323/AsnFixture.h"
#include "tests/h323/H245Bytes.h"
#include "tests/h323/LentBuffer.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kHost = 0xC0000201;  // 192.0.2.1

// Finds a field or alternative by its ASN.1 name. One that is absent comes back as a null Asn,
// which is false as a bool, so the tests check presence with Of alone.
Asn& Of(const Asn& value, const char* name) { return value.Get(IndexOf(value, name)); }

// Gives the octets as spaced hex, such as "C0 00 02 01", and an empty string when the value holds
// no bytes.
std::string BytesOf(const Asn& value) {
    const unsigned char* p = value.Bytes();
    return p != nullptr ? Hex(std::vector<uint8_t>(p, p + value.Length())) : "";
}

// The entry numbers of each alternative set of the first descriptor.
std::vector<std::vector<int>> AlternativeSets(const Asn& tcs) {
    std::vector<std::vector<int>> sets;
    const Asn& simultaneous = Of(Of(tcs, "capabilityDescriptors")[0u], "simultaneousCapabilities");
    // An index past the last element gives a null Asn, which ends both loops without asking for a
    // count.
    for (unsigned i = 0; !simultaneous[i].IsNull(); ++i) {
        sets.emplace_back();
        for (unsigned j = 0; !simultaneous[i][j].IsNull(); ++j)
            sets.back().push_back(simultaneous[i][j].Number());
    }
    return sets;
}

// Lists the numbers in table order. They need not be consecutive: a capability that is left out
// leaves a gap, as in {2, 4}.
std::vector<int> EntryNumbers(const Asn& tcs) {
    std::vector<int> numbers;
    const Asn& table = Of(tcs, "capabilityTable");
    for (unsigned i = 0; !table[i].IsNull(); ++i)
        numbers.push_back(Of(table[i], "capabilityTableEntryNumber").Number());
    return numbers;
}

// The message as the far end reads it.
std::unique_ptr<H245Message> Received(H245Message& sent) {
    auto got = std::make_unique<H245Message>();
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller still gets a message object, so later checks fail instead of
    // crashing on a null pointer.
    EXPECT_GT(DecodeH245(*got, EncodeH245(sent)), 0);
    return got;
}

// ---- the capability set ----------------------------------------------------------------

TEST(H245MessageTest, ACapabilitySetWithoutCapabilitiesHoldsOnlyItsNumberAndProtocol) {
    H245Message message;
    Asn& tcs = message.BuildTerminalCapabilitySet(5, nullptr);
    std::unique_ptr<H245Message> got = Received(message);
    const Asn& read = (*got)[H245Message::request][H245Message::terminalCapabilitySet];
    // Only the two fields checked below: without a set there is no table, no descriptor and no
    // multiplex capability either.
    EXPECT_EQ(read.Count(), 2);
    EXPECT_EQ(Of(read, "sequenceNumber").Number(), 5);
    // The object identifier names Recommendation H.245 and ends in its version, 13.
    EXPECT_STREQ(Of(read, "protocolIdentifier").Text(), "0.0.8.245.0.13");
    EXPECT_EQ(&tcs, &message[H245Message::request][H245Message::terminalCapabilitySet]) << "the message built";
}

TEST(H245MessageTest, TableEntriesFollowTheSetAndGroupsBecomeAlternativeSets) {
    MSCaps caps;
    MSCapsGroup* first = caps.AddGroup();
    MSCapsGroup* second = caps.AddGroup();
    caps.AddGroup();  // empty: no alternative set
    // Entry numbers start at 1 and follow the order of these Add calls, not the groups: G.722 is
    // 1, A-law 2 and µ-law 3. The first group therefore becomes {1, 3} and the second {2}.
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 0), first);
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0), second);
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 0), first);
    H245Message message;
    message.BuildTerminalCapabilitySet(1, &caps);
    std::unique_ptr<H245Message> got = Received(message);
    const Asn& tcs = (*got)[H245Message::request][H245Message::terminalCapabilitySet];
    EXPECT_EQ(EntryNumbers(tcs), (std::vector<int>{1, 2, 3}));
    const Asn& table = Of(tcs, "capabilityTable");
    EXPECT_EQ(Of(table[1u], "capability").Choice(), MSCap::kReceiveAndTransmitAudio);
    EXPECT_EQ(Of(table[1u], "capability")[MSCap::kReceiveAndTransmitAudio].Choice(), MSCap::kG711Alaw64k);
    // All groups share one descriptor, number 0, and each group with capabilities is one
    // alternative set in it.
    ASSERT_EQ(Of(tcs, "capabilityDescriptors").Count(), 1);
    EXPECT_EQ(Of(Of(tcs, "capabilityDescriptors")[0u], "capabilityDescriptorNumber").Number(), 0);
    EXPECT_EQ(AlternativeSets(tcs), (std::vector<std::vector<int>>{{1, 3}, {2}}));
    // The H.225.0 multiplex capability as the station describes itself.
    const Asn& h2250 = Of(tcs, "multiplexCapability")[4];
    EXPECT_EQ(Of(h2250, "maximumAudioDelayJitter").Number(), 80);
    EXPECT_TRUE(Of(h2250, "receiveAndTransmitMultipointCapability"));
    // This tests that the field is present, not that its flag is set; Flag() would read the value.
    EXPECT_TRUE(Of(h2250, "t120DynamicPortCapability"));
}

TEST(H245MessageTest, AGroupCapabilityOutsideTheSetIsLoggedAndLeftOut) {
    MSCaps caps;
    MSCapsGroup* group = caps.AddGroup();
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 0), group);
    MSCap stranger(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0);
    // Added to the group alone, so the set has no entry number for it.
    group->Add(&stranger);
    // Emptied first, so that the lines found below come from this build.
    TestConsole().Clear();
    H245Message message;
    message.BuildTerminalCapabilitySet(1, &caps);
    // The group holds a pointer to a local object that is destroyed before the set, so it must be
    // taken out again.
    group->caps.Remove(&stranger);
    char line[128];
    std::snprintf(line, sizeof line, "H245Message::BuildTerminalCapabilitySet - group %p, cap %p not found",
                  static_cast<void*>(group), static_cast<void*>(&stranger));
    EXPECT_TRUE(TestConsole().Contains(line));
    // A second line names the capability the set does hold.
    std::snprintf(line, sizeof line, "H245Message::BuildTerminalCapabilitySet - --- %p",
                  static_cast<void*>(caps.GetCap(0)));
    EXPECT_TRUE(TestConsole().Contains(line));
    std::unique_ptr<H245Message> got = Received(message);
    // The indexes 0 and 2 stand for request and terminalCapabilitySet, as spelled out in the tests
    // above.
    EXPECT_EQ(AlternativeSets((*got)[0][2]), (std::vector<std::vector<int>>{{1}}));
}

TEST(H245MessageTest, ACapabilityWhoseValueIsNotOfItsKindIsLeftOutOfTheSet) {
    // A multiple-payload capability holds a MultiplePayloadStream, while the
    // Capability alternative of its kind is a MultiplePayloadStreamCapability.
    MSCaps caps;
    MSCapsGroup* audio = caps.AddGroup();
    MSCap* multiple = new MSCap(MSCap::kMultiplePayload, 0, 0);
    multiple->AddSubCap(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0));
    multiple->BuildMultiplePayloads();
    // Added in a group, but its value has the wrong type for the Capability alternative of its
    // kind, so neither table nor alternative sets may mention it.
    caps.Add(multiple, audio);
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 0), audio);
    caps.Add(new MSCap(MSCap::kMultiplePayload, 0, 0));  // no value at all
    // One received as a multiplePayloadStreamCapability is of its kind.
    Asn received(H245_module, H245_MultiplePayloadStreamCapability);
    At(At(received, "capabilities"), "element").Append(2);
    // Added without a group. Its value has the type the alternative asks for, so it is sent, and
    // it gets an alternative set of its own.
    caps.Add(new MSCap(MSCap::kMultiplePayload, received));
    TestConsole().Clear();
    H245Message message;
    message.BuildTerminalCapabilitySet(1, &caps);
    EXPECT_TRUE(TestConsole().Contains("has no value of that kind, left out"));
    std::unique_ptr<H245Message> got = Received(message);
    const Asn& tcs = (*got)[0][2];
    // Numbers are given by position in the set and not closed up: 1 (the stream) and 3 (no value)
    // are left out, while µ-law keeps 2 and the received capability keeps 4. Renumbering would
    // break the match between entry numbers and positions in the set.
    EXPECT_EQ(EntryNumbers(tcs), (std::vector<int>{2, 4}));
    EXPECT_EQ(AlternativeSets(tcs), (std::vector<std::vector<int>>{{2}, {4}}));

    // A set of which nothing can be sent is still a set, without table or alternatives.
    MSCaps unsendable;
    unsendable.Add(new MSCap(MSCap::kMultiplePayload, 0, 0));
    H245Message empty;
    empty.BuildTerminalCapabilitySet(2, &unsendable);
    got = Received(empty);
    EXPECT_FALSE(Of((*got)[0][2], "capabilityTable"));
    EXPECT_FALSE(Of(Of((*got)[0][2], "capabilityDescriptors")[0u], "simultaneousCapabilities"));
}

// ---- logical channels ------------------------------------------------------------------------

struct AddressCase {
    const char* name;
    // The media address, followed by the control address; the builders take them the other way
    // round.
    SockAddr rtp;
    SockAddr rtcp;
    bool forwardMedia, forwardControl;  // also the acknowledgement's
    bool reverseMedia, reverseControl;
};

// With RTP port 0 the forward channel and the acknowledgement leave out mediaChannel, while the
// reverse channel still sends it. A zero address leaves out the field everywhere, even with a port
// such as 6600.
const AddressCase kAddresses[] = {
    {"both", SockAddr(kHost, 6600), SockAddr(kHost, 6601), true, true, true, true},
    {"RTP port 0", SockAddr(kHost, 0), SockAddr(kHost, 6601), false, true, true, true},
    {"zero addresses", SockAddr(0ul, 6600), SockAddr(0ul, 6601), false, false, false, false},
};

TEST(H245MessageTest, ChannelAddressesNeedAnAddressAndForwardOnesAPort) {
    MSCap cap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0);
    for (const AddressCase& c : kAddresses) {
        SCOPED_TRACE(c.name);
        H245Message forward;
        // Alternative 3 holds the H.225.0 parameters of a forward channel. The reverse parameters
        // below have a shorter list of alternatives, where the same thing is 2, and in the
        // acknowledgement it is 0.
        const Asn& h2250 = Of(Of(forward.BuildOpenLogicalChannel(1, 1, 0, &cap, &c.rtcp, &c.rtp),
                                 "forwardLogicalChannelParameters"), "multiplexParameters")[3];
        EXPECT_EQ(bool(Of(h2250, "mediaChannel")), c.forwardMedia);
        // The delivery flag belongs to its address: it is present exactly when the address is.
        EXPECT_EQ(bool(Of(h2250, "mediaGuaranteedDelivery")), c.forwardMedia);
        EXPECT_EQ(bool(Of(h2250, "mediaControlChannel")), c.forwardControl);
        EXPECT_EQ(bool(Of(h2250, "mediaControlGuaranteedDelivery")), c.forwardControl);

        H245Message ack;
        const Asn& ackParameters =
            Of(ack.BuildOpenLogicalChannelAck(1, 1, 0, &cap, &c.rtcp, &c.rtp), "forwardMultiplexAckParameters")[0];
        EXPECT_EQ(bool(Of(ackParameters, "mediaChannel")), c.forwardMedia);
        EXPECT_EQ(bool(Of(ackParameters, "mediaControlChannel")), c.forwardControl);

        H245Message reverse;
        const Asn& reverseH2250 = Of(Of(reverse.BuildReverseOpenLogicalChannel(2, 1, 0, &cap, &c.rtcp, &c.rtp),
                                        "reverseLogicalChannelParameters"), "multiplexParameters")[2];
        EXPECT_EQ(bool(Of(reverseH2250, "mediaChannel")), c.reverseMedia);
        EXPECT_EQ(bool(Of(reverseH2250, "mediaControlChannel")), c.reverseControl);
        // Leaving addresses out must not cost a mandatory field, so all three messages have to
        // encode in every case.
        for (H245Message* m : {&forward, &ack, &reverse})
            EXPECT_GT(EncodeH245Result(*m), 0);
    }
    // No addresses at all.
    H245Message none;
    EXPECT_FALSE(Of(Of(Of(none.BuildOpenLogicalChannel(1, 1, 0, &cap, nullptr, nullptr),
                          "forwardLogicalChannelParameters"), "multiplexParameters")[3], "mediaChannel"));
}

// One way to set a capability's payload type and what the channel must then carry. A case expects
// either a packetization or a dynamic type or neither, but not both.
struct PayloadCase {
    const char* name;
    // Applied to a fresh G.711 capability, so no case inherits the setting of another.
    std::function<void(MSCap&)> set;
    const char* descriptor;  // "oid", "rfc-number" or null for no mediaPacketization
    int rtpPayloadType;      // payloadType of the packetization, 0 for none
    int dynamic;             // dynamicRTPPayloadType, 0 for none
};

// The number 97 shows the choice: with a text it goes into the packetization as payloadType, and
// alone it becomes dynamicRTPPayloadType. RFC number 2833 gives a packetization even without a
// type, and then payloadType is absent.
const PayloadCase kPayloads[] = {
    {"G.711 without payload", [](MSCap&) {}, nullptr, 0, 0},
    {"dynamic type with a text", [](MSCap& c) { c.SetPayloadType(97, "0.0.8.245.1.2"); }, "oid", 97, 0},
    {"dynamic type alone", [](MSCap& c) { c.payloadType = 97; }, nullptr, 0, 97},
    {"RFC number", [](MSCap& c) { c.SetPayloadType(101, 2833); }, "rfc-number", 101, 0},
    {"RFC number without type", [](MSCap& c) { c.SetPayloadType(0, 2833); }, "rfc-number", 0, 0},
    // A static type is not signalled: dynamicRTPPayloadType holds 96 to 127 only.
    {"static type alone", [](MSCap& c) { c.payloadType = 8; }, nullptr, 0, 0},
};

TEST(H245MessageTest, PayloadTypesBecomePacketizationOrADynamicType) {
    for (const PayloadCase& c : kPayloads) {
        SCOPED_TRACE(c.name);
        MSCap cap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 0);
        c.set(cap);
        H245Message message;
        message.BuildOpenLogicalChannel(1, 1, 0, &cap, nullptr, nullptr);
        std::unique_ptr<H245Message> got = Received(message);
        const Asn& h2250 = Of(Of((*got)[0][3], "forwardLogicalChannelParameters"), "multiplexParameters")[3];
        const Asn& packetization = Of(h2250, "mediaPacketization");
        EXPECT_EQ(bool(packetization), c.descriptor != nullptr);
        if (c.descriptor != nullptr) {
            // Alternative 1 of mediaPacketization is rtpPayloadType, which holds both the
            // descriptor and the number.
            const Asn& rtp = packetization[1];
            const Asn& descriptor = Of(rtp, "payloadDescriptor");
            EXPECT_EQ(descriptor.Choice(), IndexOf(descriptor, c.descriptor));
            // Choice 2 is the object identifier and 1 the RFC number, so each case reads the
            // descriptor in its own type.
            if (descriptor.Choice() == 2)
                EXPECT_STREQ(descriptor[2].Text(), "0.0.8.245.1.2") << "the text, unchanged";
            else
                EXPECT_EQ(descriptor[1].Number(), 2833);
            // An absent number reads as 0, which is why 0 in the table can mean none. The next
            // check tells absence from a 0 that was sent.
            EXPECT_EQ(Of(rtp, "payloadType").Number(), c.rtpPayloadType);
            EXPECT_EQ(bool(Of(rtp, "payloadType")), c.rtpPayloadType != 0);
        }
        EXPECT_EQ(Of(h2250, "dynamicRTPPayloadType").Number(), c.dynamic);
        EXPECT_EQ(bool(Of(h2250, "dynamicRTPPayloadType")), c.dynamic != 0);
    }
}

TEST(H245MessageTest, TheDataTypeFollowsWhatTheCapabilityIs) {
    MSCap multiple(MSCap::kMultiplePayload, 0, 0);
    multiple.AddSubCap(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0));
    // Joins the sub-capabilities into the one value the channel carries. Without this step the
    // channel is refused, as the next test shows.
    multiple.BuildMultiplePayloads();
    const unsigned char v150[] = {1, 2};
    struct {
        const char* name;
        MSCap cap;
        // The DataType alternative expected: 2 is video, 3 audio, 4 data and 10 a multiple payload
        // stream.
        int dataType;
    } cases[] = {
        {"audio", MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 0), 3},
        {"video", MSCap(MSCap::kReceiveAndTransmitVideo, MSCap::kH261, 3840), 2},
        {"data", MSCap(MSCap::kReceiveAndTransmitData, "0.0.22.0", v150, 2, 64000), 4},
        {"several payloads", multiple, 10},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        H245Message message;
        Asn& olc = message.BuildOpenLogicalChannel(1, 1, 0, &c.cap, nullptr, nullptr);
        const Asn& dataType = Of(Of(olc, "forwardLogicalChannelParameters"), "dataType");
        EXPECT_EQ(dataType.Choice(), c.dataType);
        // The message must not share the capability's value, since the two are changed and
        // destroyed independently of each other.
        EXPECT_NE(&dataType[c.dataType], c.cap.value) << "a copy of the value";
        H245Message reverse;
        Asn& proposal = reverse.BuildReverseOpenLogicalChannel(2, 1, 0, &c.cap, nullptr, nullptr);
        EXPECT_EQ(Of(Of(proposal, "reverseLogicalChannelParameters"), "dataType").Choice(), c.dataType);
        // A proposal to receive sends nothing forward, but the forward parameters are mandatory,
        // so they say nullData and the real type stands in the reverse parameters.
        EXPECT_EQ(Of(Of(proposal, "forwardLogicalChannelParameters"), "dataType").Choice(), 1) << "nullData";
        EXPECT_GT(EncodeH245Result(message), 0);
        EXPECT_GT(EncodeH245Result(reverse), 0);
    }
}

// A channel needs a data type, and none of these capabilities yields one. The builder then returns
// a null Asn and leaves the message without content, so that it cannot be encoded by mistake
// either.
TEST(H245MessageTest, AChannelWithoutDataTypeIsRefused) {
    MSCap unbuilt(MSCap::kMultiplePayload, 0, 0);
    unbuilt.AddSubCap(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0));  // value never built
    MSCap valueless;
    valueless.codec = MSCap::kG711Alaw64k;
    struct {
        const char* name;
        const MSCap* cap;
    } cases[] = {
        {"telephone events", new MSCap(MSCap::kTelephoneEvent, 101, "0-15")},
        {"user input", new MSCap(MSCap::kReceiveUserInput, MSCap::kDtmf)},
        {"no capability", nullptr},
        {"sub-capabilities without their value", new MSCap(unbuilt)},
        {"a codec without value", new MSCap(valueless)},
    };
    SockAddr rtp(kHost, 6600);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        H245Message forward;
        // Addresses are given, so the refusal can only come from the capability.
        EXPECT_TRUE(forward.BuildOpenLogicalChannel(1, 1, 0, c.cap, &rtp, &rtp).IsNull());
        EXPECT_EQ(forward.Count(), 0) << "nothing is built";
        EXPECT_LT(EncodeH245Result(forward), 0);
        H245Message reverse;
        EXPECT_TRUE(reverse.BuildReverseOpenLogicalChannel(2, 1, 0, c.cap, &rtp, &rtp).IsNull());
        EXPECT_EQ(reverse.Count(), 0);
        // The table allocated the capability and this round is its last use; for the case without
        // one, deleting null does nothing.
        delete c.cap;
    }
}

// Payload type 101 has no descriptor here, so it travels as dynamicRTPPayloadType. The control
// address is null and simply left out.
TEST(H245MessageTest, TheAcknowledgementCarriesSessionAndDynamicType) {
    MSCap cap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0);
    cap.payloadType = 101;
    SockAddr rtp(kHost, 6600);
    H245Message ack;
    ack.BuildOpenLogicalChannelAck(4, 2, 7, &cap, nullptr, &rtp);
    std::unique_ptr<H245Message> got = Received(ack);
    const Asn& read = (*got)[H245Message::response][H245Message::openLogicalChannelAck];
    EXPECT_EQ(Of(read, "forwardLogicalChannelNumber").Number(), 4);
    const Asn& h2250 = Of(read, "forwardMultiplexAckParameters")[0];
    EXPECT_EQ(Of(h2250, "sessionID").Number(), 2);
    EXPECT_EQ(Of(h2250, "dynamicRTPPayloadType").Number(), 101);
    // Flag reads the value and the bool conversion the presence: the field is sent, and it says
    // false.
    EXPECT_FALSE(Of(h2250, "flowControlToZero").Flag());
    EXPECT_TRUE(Of(h2250, "flowControlToZero"));
    EXPECT_EQ(BytesOf(Of(h2250, "mediaChannel")[0][0][0]), "C0 00 02 01");

    // Session 0 (the master chooses) has no place in an acknowledgement.
    H245Message unassigned;
    // Session 0, a null capability and no addresses are all accepted; each only leaves out its own
    // field.
    unassigned.BuildOpenLogicalChannelAck(4, 0, 0, nullptr, nullptr, nullptr);
    got = Received(unassigned);
    // The path is response, openLogicalChannelAck, forwardMultiplexAckParameters and its H.225.0
    // alternative.
    EXPECT_FALSE(Of((*got)[1][5][3][0], "sessionID"));
    EXPECT_FALSE(Of((*got)[1][5][3][0], "dynamicRTPPayloadType"));
}

TEST(H245MessageTest, TransportAddressesAreUnicastOrMulticast) {
    struct {
        const char* name;
        SockAddr address;
        int alternative;
        const char* network;
    } cases[] = {
        {"unicast", SockAddr(kHost, 5000), 0, "C0 00 02 01"},
        {"zero", SockAddr(0ul, 5000), 1, "00 00 00 00"},
        {"multicast", SockAddr(0xE0000129, 5000), 1, "E0 00 01 29"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller owns the value returned, hence the unique_ptr.
        std::unique_ptr<Asn> transport(H245Message::BuildTransportAddress(c.address));
        ASSERT_EQ(transport->Choice(), c.alternative);
        const Asn& ip = (*transport)[c.alternative][0];
        EXPECT_EQ(BytesOf(Of(ip, "network")), c.network);
        EXPECT_EQ(Of(ip, "tsapIdentifier").Number(), 5000);
        std::string error;
        EXPECT_FALSE(EncodeBytes(*transport, &error).empty()) << error;
    }
}

TEST(H245MessageTest, BuildersPutTheirMessageUnderItsAlternative) {
    // The first number is the top-level alternative, 0 request to 3 indication, and the second the
    // message below it.
    struct {
        const char* name;
        std::function<Asn&(H245Message&)> build;
        int kind;
        int message;
    } cases[] = {
        {"request", [](H245Message& m) -> Asn& { return m.BuildRequest(9); }, 0, 9},
        {"response", [](H245Message& m) -> Asn& { return m.BuildResponse(16); }, 1, 16},
        {"command", [](H245Message& m) -> Asn& { return m.BuildCommand(5); }, 2, 5},
        {"indication", [](H245Message& m) -> Asn& { return m.BuildIndication(13); }, 3, 13},
        {"capability set reject, capacity exceeded",
         [](H245Message& m) -> Asn& { return m.BuildTerminalCapabilitySetReject(3, 3); }, 1, 4},
        {"close logical channel", [](H245Message& m) -> Asn& { return m.BuildCloseLogicalChannel(2, 0, 2); }, 0, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        H245Message message;
        Asn& built = c.build(message);
        EXPECT_EQ(message.Choice(), c.kind);
        EXPECT_EQ(message[c.kind].Choice(), c.message);
        // The reference must be the node inside the message and not a copy, since callers fill in
        // the fields through it.
        EXPECT_EQ(&built, &message[c.kind][c.message]);
    }
    H245Message reject;
    // Cause 3, tableEntryCapacityExceeded, is a choice in itself, so the reject encodes only if
    // the builder fills that in too.
    reject.BuildTerminalCapabilitySetReject(3, 3);
    EXPECT_GT(EncodeH245Result(reject), 0) << "tableEntryCapacityExceeded says none was processed";
}

// ---- coding ----------------------------------------------------------------------------------

TEST(H245MessageTest, SysToNetNeedsRoomForItsScratchAreaAndRefusesOtherBuffers) {
    H245Message message;
    message.BuildMasterSlaveDetermination(50, 1);
    OSBuf* pool = OSBuf::Alloc(1600);  // the largest pool has no room for 4096 bytes
    // Kept to show that a refusal leaves the data pointer where it was and the length at 0.
    unsigned char* data = pool->data;
    EXPECT_LT(message.SysToNet(pool), 0);
    EXPECT_EQ(pool->data, data);
    EXPECT_EQ(pool->length, 0);
    pool->Free();
    OSBuf* unlent = OSBuf::Alloc(0);
    EXPECT_LT(message.SysToNet(unlent), 0) << "a buffer without storage is no fatal stop";
    unlent->Free();
    EXPECT_LT(message.SysToNet(nullptr), 0);

    // A buffer of exactly the scratch size is enough.
    OSBuf* lent = LendBuffer(H245Message::kScratchSize);
    int n = message.SysToNet(lent);
    EXPECT_GT(n, 0);
    EXPECT_EQ(lent->length, n);
    EXPECT_EQ(lent->data, lent->area) << "the encoding starts the scratch area";
    H245Message back;
    // Decoding must read as many bytes as encoding wrote, so nothing is left over.
    EXPECT_EQ(back.NetToSys(lent), n);
    lent->Free();
    // Read after the buffer was freed: the decoded message keeps its own values. The path is
    // request, masterSlaveDetermination.
    EXPECT_EQ(Of(back[0][1], "terminalType").Number(), 50);
    EXPECT_EQ(back.GetKind(), CallMessage::KindH245);
}

TEST(H245MessageTest, CodingFailuresLeaveTheBufferEmpty) {
    // No alternative was chosen, so there is nothing to encode. The buffer itself is large enough,
    // which sets this failure apart from the one for lack of room.
    H245Message empty;
    OSBuf* buf = LendBuffer();
    unsigned char* data = buf->data;
    EXPECT_LT(empty.SysToNet(buf), 0);
    EXPECT_EQ(buf->data, data);
    EXPECT_EQ(buf->length, 0);
    buf->Free();

    H245Message got;
    // Bytes that do not decode and a missing buffer both give a negative result.
    EXPECT_LT(DecodeH245(got, {0x7F, 0xFF}), 0);
    EXPECT_LT(got.NetToSys(nullptr), 0);
}

// ---- fast-start elements ---------------------------------------------------------------------

TEST(H245MessageTest, AFastStartElementCodesItsOpenLogicalChannel) {
    MSCap cap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0);
    SockAddr rtcp(kHost, 6601);
    H245Message message;
    // An element is a bare OpenLogicalChannel, without the request layers of a message around it.
    // Encoding just that part of the message therefore gives the reference bytes.
    std::vector<uint8_t> olc = EncodeBytes(message.BuildOpenLogicalChannel(1, 1, 0, &cap, &rtcp, nullptr));
    ASSERT_FALSE(olc.empty());

    std::unique_ptr<FastStart> element(FastStart::Alloc());
    OSBuf* in = OSBuf::Alloc(olc.data(), static_cast<int>(olc.size()));
    EXPECT_EQ(element->NetToSys(in), static_cast<int>(olc.size()));
    in->Free();
    EXPECT_EQ(element->GetLastError(), nullptr);
    EXPECT_EQ(Of(*element, "forwardLogicalChannelNumber").Number(), 1);
    // Encoding the decoded element again must give the same bytes, so no field was lost or added
    // on the way.
    EXPECT_EQ(EncodeFastStart(*element), olc);

    // 100 bytes do not hold the scratch area. The refusal leaves the length at 0 and sets the
    // error text, which was null after the successful decoding.
    OSBuf* small = OSBuf::Alloc(100);
    EXPECT_LT(element->SysToNet(small), 0);
    EXPECT_EQ(small->length, 0);
    small->Free();
    EXPECT_NE(element->GetLastError(), nullptr);

    FastStart bad;
    // The vector from FromHex lives only to the end of this statement, so the buffer has to keep
    // its own copy of the two bytes.
    OSBuf* garbage = OSBuf::Alloc(FromHex("FF FF").data(), 2);
    EXPECT_LT(bad.NetToSys(garbage), 0);
    garbage->Free();
    EXPECT_NE(bad.GetLastError(), nullptr);
}

}  // namespace
