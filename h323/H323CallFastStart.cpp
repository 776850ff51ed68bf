// Fast start of H323Call: the fastStart proposal of a Setup and the answer
// in CallProceeding, Alerting, Progress or Connect, both built from a
// capability set and read back into the call's remote capabilities, with the
// logical-channel entities that stand for the channels they open.

#include "h323/FastStart.h"
#include "h323/H245Message.h"
#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Message.h"
#include "h323/H323Session.h"
#include "h323/InLCSE.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/OutLCSE.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

namespace {

using OLC = H245::OpenLogicalChannel;
using Forward = H245::OpenLogicalChannel_forwardLogicalChannelParameters;
using ForwardMultiplex = H245::OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters;
using Reverse = H245::OpenLogicalChannel_reverseLogicalChannelParameters;
using ReverseMultiplex = H245::OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters;
using H2250Channel = H245::H2250LogicalChannelParameters;
using Descriptor = H245::RTPPayloadType_payloadDescriptor;

// The groups of a fast-start capability set, in this order.
enum Medium : int { kAudio = 0, kVideo = 1, kData = 2, kMedia = 3 };

// The plain trace level: any value above 0 turns it on. Printing whole decoded or built messages
// needs level 2 and is tested separately.
bool Tracing() { return H323Session::msgTrace.load() > 0; }

// Makes an empty set whose group indices match Medium, so GetGroup(medium) has a group for 0, 1
// and 2 before any entry is read. The caller owns the set.
MSCaps* ThreeGroups() {
    auto* caps = new MSCaps();
    for (int n = 0; n < kMedia; ++n)
        caps->AddGroup();
    return caps;
}

// The group of a data type; -1 for a kind fast start does not carry.
int MediumOf(int dataType) {
    // A multiple payload stream shares group 0 with plain audio, so whichever of the two comes
    // first in a message supplies that group's channel.
    switch (dataType) {
    case H245::DataType::audioData:
    case H245::DataType::multiplePayloadStream: return kAudio;
    case H245::DataType::videoData: return kVideo;
    case H245::DataType::data: return kData;
    default: return -1;
    }
}

// A codec or videoTag of -1 and an empty dataId mean "not set". BuildFastStart skips a capability
// with none of the four, which is why the last branch in TraceEntry can take whatever remains for
// a multiple payload.
bool Describable(const MSCap& cap) {
    return cap.codec != -1 || cap.videoTag != -1 || !cap.dataId.empty() || cap.kind == MSCap::kMultiplePayload;
}

// One received element, decoded; false (logged) when it does not decode.
bool DecodeEntry(const Asn& element, FastStart& entry) {
    // A missing or empty element is refused here without a log line, before its length is used to
    // ask for a buffer.
    if (element.Bytes() == nullptr || element.Length() < 1)
        return false;
    // An element from the far end may be longer than any pooled buffer.
    OSBuf* buf = OSBuf::TryAlloc(element.Bytes(), element.Length());
    if (buf == nullptr) {
        os_print("H323Call - fastStart entry of %d bytes dropped: no buffer for it", element.Length());
        return false;
    }
    // The buffer is released before the result is looked at, so success and failure both give it
    // back. A result below 1 counts as undecodable.
    int n = entry.NetToSys(buf);
    buf->Free();
    if (n < 1) {
        os_print("H323Call - undecodable fastStart entry dropped: %s",
                 entry.GetLastError() != nullptr ? entry.GetLastError() : "");
        return false;
    }
    return true;
}

// Works on a temporary copy because the address is const here. The caller supplies the text
// buffer, and a trace line with two addresses needs two of them, or both would show the same text.
const char* Text(const SockAddr& address, char* text) { return SockAddr(address).AddressStr(text); }

}  // namespace

// ---- building ---------------------------------------------------------------------------------

H323Call::FastStartEntry H323Call::EncodeEntry(H245Message& message, Asn& olc, bool forward) {
    // Shared tail of BuildFLC and BuildRLC. Each failure returns an empty entry, which
    // AddFastStartEntry leaves out, so one channel that cannot be built does not stop the others.
    const char* name = forward ? "BuildFLC" : "BuildRLC";
    if (olc.IsNull()) {
        os_print("%s failed %d", name, -1);
        return {};
    }
    if (H323Session::msgTrace.load() >= 2) {
        os_print("%s - Built %s fastStart entry", name, forward ? "forward" : "reverse");
        message.Print(4);
    }
    OSBuf* buf = H323Session::AllocFrameBuffer(kFastStartEntrySize);
    if (buf == nullptr) {
        os_print("%s failed %d", name, -1);
        return {};
    }
    const char* error = nullptr;
    int n = H245Message::EncodeInFront(olc, buf, kFastStartEntrySize, &error);
    if (n < 1) {
        os_print("%s failed %d", name, n);
        message.Print(4);
        buf->Free();
        return {};
    }
    // The bytes are copied into the vector, so the frame buffer can go back at once and the entry
    // lives on independently of it.
    FastStartEntry entry(buf->data, buf->data + buf->length);
    buf->Free();
    return entry;
}

// The reference olc comes from the local message, so the encoding has to be finished before this
// method returns; the entry handed back is a copy of the bytes.
H323Call::FastStartEntry H323Call::BuildFLC(int channel, int sessionId, int associatedSession, MSCap* cap,
                                            SockAddr* rtcp, SockAddr* rtp) {
    H245Message message;
    Asn& olc = message.BuildOpenLogicalChannel(channel, sessionId, associatedSession, cap, rtcp, rtp);
    return EncodeEntry(message, olc, true);
}

H323Call::FastStartEntry H323Call::BuildRLC(int channel, int sessionId, int associatedSession, MSCap* cap,
                                            SockAddr* rtcp, SockAddr* rtp) {
    H245Message message;
    Asn& olc = message.BuildReverseOpenLogicalChannel(channel, sessionId, associatedSession, cap, rtcp, rtp);
    return EncodeEntry(message, olc, false);
}

// Takes rtp and rtcp apart from msa because the caller may have replaced them with the NAT
// address: the line shows what is sent, not what msa holds.
void H323Call::TraceEntry(const char* direction, const MSA& msa, const MSCap& cap, const SockAddr& rtp,
                          const SockAddr& rtcp) {
    if (!Tracing())
        return;
    char a[20], b[20];
    if (cap.codec != -1)
        Trace("BuildFastStart - %s %u audio %u %u %s:%u, %s:%u", direction, msa.channel, cap.codec, cap.frames,
              Text(rtp, a), rtp.Port(), Text(rtcp, b), rtcp.Port());
    else if (cap.videoTag != -1)
        Trace("BuildFastStart - %s %u video %u %s:%u, %s:%u", direction, msa.channel, cap.videoTag, Text(rtp, a),
              rtp.Port(), Text(rtcp, b), rtcp.Port());
    else if (!cap.dataId.empty())
        Trace("BuildFastStart - %s %u data %s %u %s:%u, %s:%u", direction, msa.channel, cap.dataId.c_str(),
              cap.payloadValue, Text(rtp, a), rtp.Port(), Text(rtcp, b), rtcp.Port());
    else
        Trace("BuildFastStart - %s %u multiplePayload %s:%u, %s:%u", direction, msa.channel, Text(rtp, a),
              rtp.Port(), Text(rtcp, b), rtcp.Port());
}

// Works on copies of the two addresses, so the NAT address goes only into the encoded entry and
// msa keeps the local one for the channel itself.
void H323Call::AddFastStartEntry(std::vector<FastStartEntry>& entries, bool forward, MSA& msa, MSCap& cap) {
    SockAddr rtp = msa.rtp, rtcp = msa.rtcp;
    if (natMode == DbSystem::NATPublicAddress) {
        // An RTP address without a port is left as it is. Giving it the NAT address would make the
        // test below see a media address and announce it with port 0.
        if (rtp.Port() != 0)
            rtp.Set(natAddress, rtp.Port());
        rtcp.Set(natAddress, rtcp.Port());
    }
    TraceEntry(forward ? "forward" : "reverse", msa, cap, rtp, rtcp);
    // A zero RTP address is passed as null, which BuildFLC and BuildRLC accept as "no media
    // address"; the RTCP address is passed in every case.
    SockAddr* media = rtp.Address() != 0 ? &rtp : nullptr;
    FastStartEntry entry = forward ? BuildFLC(msa.channel, msa.session, msa.associatedSession, &cap, &rtcp, media)
                                   : BuildRLC(msa.channel, msa.session, msa.associatedSession, &cap, &rtcp, media);
    if (!entry.empty())
        entries.push_back(std::move(entry));
}

// Goes through the groups in order and writes, for each capability, a forward entry and then a
// reverse one where the group has that channel. Two audio capabilities in a group with both
// directions give four entries: forward and reverse for the first, then for the second. Both
// forward entries carry the same channel number, since it belongs to the group.
std::vector<H323Call::FastStartEntry> H323Call::BuildFastStart(MSCaps* caps, bool answer) {
    std::vector<FastStartEntry> entries;
    // Returns before the channels are deleted, so a null or empty set leaves the entities of the
    // H.245 session untouched.
    if (caps == nullptr || caps->Count() == 0)
        return entries;
    // Needed before the loop because AddFastStartChannel skips a channel number that already has
    // an entity: one left from earlier would stay, with its old addresses.
    h245Session->DeleteChannels();
    for (int g = 0; g < caps->GroupCount(); ++g) {
        MSCapsGroup* group = caps->GetGroup(g);
        for (int c = 0; c < group->Count(); ++c) {
            MSCap* cap = group->GetCap(c);
            if (cap == nullptr || !Describable(*cap))
                continue;
            // Directions in an answer stay those of the caller. A forward entry is therefore a
            // channel this side receives on and gets an incoming entity; the caller, reading the
            // same entry in ProcessFastStartResponse, makes an outgoing one. A proposal makes no
            // entities, as nothing is accepted yet.
            if (group->forward != nullptr) {
                AddFastStartEntry(entries, true, *group->forward, *cap);
                if (answer)
                    AddFastStartChannel("BuildFastStartResponse", true, group->forward, group->reverse);
            }
            if (group->reverse != nullptr) {
                AddFastStartEntry(entries, false, *group->reverse, *cap);
                if (answer)
                    AddFastStartChannel("BuildFastStartResponse", false, group->reverse, group->forward);
            }
        }
    }
    return entries;
}

// Adds the entity of a channel agreed by fast start. At least one of local and remote must be
// non-null, since the channel number is taken from local or, without it, from remote.
// BuildFastStart passes its own side as local; ProcessFastStartResponse passes only remote.
void H323Call::AddFastStartChannel(const char* operation, bool incomingChannel, const MSA* local,
                                   const MSA* remote) {
    int channel = local != nullptr ? local->channel : remote->channel;
    if (incomingChannel ? h245Session->FindIncomingLCSE(channel) != nullptr
                        : h245Session->FindOutgoingLCSE(channel) != nullptr)
        return;  // a second capability of the same channel
    if (Tracing())
        Trace("%s - adding fastStart %s channel %d", operation, incomingChannel ? "incoming" : "outgoing", channel);
    if (incomingChannel) {
        auto* lcse = new InLCSE(h245Session, channel);
        if (local != nullptr)
            lcse->local = *local;
        if (remote != nullptr)
            lcse->remote = *remote;
        // The entity starts out established: the fastStart exchange itself opens the channel, so
        // no OpenLogicalChannel and acknowledgement follow for it over H.245.
        lcse->state = InLCSE::Established;
        h245Session->incoming.Append(lcse);
        return;
    }
    auto* lcse = new OutLCSE(h245Session);
    // This constructor takes no channel number, so it is set here, before the entity joins the
    // list that FindOutgoingLCSE is asked about.
    lcse->channel = static_cast<unsigned>(channel);
    if (local != nullptr)
        lcse->local = *local;
    if (remote != nullptr)
        lcse->remote = *remote;
    lcse->state = OutLCSE::Established;
    h245Session->outgoing.Append(lcse);
}

// The flag is set inside the loop, so a set that yields no entry leaves fastStartSent as it was.
// It is not cleared here either.
void H323Call::AddFastStart(H323Message& message, MSCaps* caps, bool answer) {
    for (const FastStartEntry& entry : BuildFastStart(caps, answer)) {
        message.AddFastStart(entry.data(), static_cast<int>(entry.size()));
        fastStartSent = true;
    }
}

// ---- reading ----------------------------------------------------------------------------------

bool H323Call::ProcessCapability(Asn& dataType, Asn& h2250, MSCap* cap, MSA* msa) {
    // ReadEntry has already turned away other data types through MediumOf, so the default branch
    // matters to direct callers; it leaves cap and msa unchanged.
    switch (dataType.Choice()) {
    case H245::DataType::videoData: cap->SetCapability(dataType.Get(H245::DataType::videoData), MSCap::kReceiveVideo); break;
    case H245::DataType::audioData: cap->SetCapability(dataType.Get(H245::DataType::audioData), MSCap::kReceiveAudio); break;
    case H245::DataType::data: cap->SetCapability(dataType.Get(H245::DataType::data), MSCap::kReceiveData); break;
    case H245::DataType::multiplePayloadStream:
        cap->SetCapability(dataType.Get(H245::DataType::multiplePayloadStream), MSCap::kMultiplePayload);
        break;
    default: return false;
    }
    // Both addresses are reset first, so one that the entry does not name ends up as a default
    // SockAddr and not as whatever msa held before.
    msa->rtp = SockAddr();
    msa->rtcp = SockAddr();
    if (h2250.Contains(H2250Channel::mediaChannel))
        msa->rtp = InLCSE::GetTransportAddress(h2250.Get(H2250Channel::mediaChannel));
    if (h2250.Contains(H2250Channel::mediaControlChannel))
        msa->rtcp = InLCSE::GetTransportAddress(h2250.Get(H2250Channel::mediaControlChannel));
    // The payload types, the telephone events' among them.
    if (h2250.Contains(H2250Channel::dynamicRTPPayloadType))
        cap->SetPayloadType(h2250.Get(H2250Channel::dynamicRTPPayloadType).Number(), 0);
    // Applied after dynamicRTPPayloadType, so both can take effect in turn. With a dynamic type of
    // 101 and a descriptor of type 101, RFC 2833, the calls are SetPayloadType(101, 0) and then
    // SetPayloadType(101, 2833). An OID descriptor is passed as text; any other kind is passed as
    // 0.
    const Asn& packetization = h2250.Get(H2250Channel::mediaPacketization);
    if (packetization.Choice() == H245::H2250LogicalChannelParameters_mediaPacketization::rtpPayloadType) {
        const Asn& rtp = packetization.Get(H245::H2250LogicalChannelParameters_mediaPacketization::rtpPayloadType);
        int type = rtp.Get(H245::RTPPayloadType::payloadType).Number();
        const Asn& descriptor = rtp.Get(H245::RTPPayloadType::payloadDescriptor);
        switch (descriptor.Choice()) {
        case Descriptor::oid: cap->SetPayloadType(type, descriptor.Get(Descriptor::oid).Text()); break;
        case Descriptor::rfc_number: cap->SetPayloadType(type, descriptor.Get(Descriptor::rfc_number).Number()); break;
        default: cap->SetPayloadType(type, 0); break;
        }
    }
    return true;
}

// Fills cap, msa and medium from one decoded element, choosing the forward or reverse parameters,
// whose fields have separate indices. On false the caller still owns cap and msa and must delete
// them; on true medium is 0 to 2 and fits GetGroup.
bool H323Call::ReadEntry(FastStart& entry, bool reverse, MSCap& cap, MSA& msa, int& medium) {
    Asn& parameters = reverse ? entry.Get(OLC::reverseLogicalChannelParameters)
                              : entry.Get(OLC::forwardLogicalChannelParameters);
    Asn& dataType = parameters.Get(reverse ? Reverse::dataType : Forward::dataType);
    Asn& h2250 = reverse ? parameters.Get(Reverse::multiplexParameters).Get(ReverseMultiplex::h2250LogicalChannelParameters)
                         : parameters.Get(Forward::multiplexParameters).Get(ForwardMultiplex::h2250LogicalChannelParameters);
    medium = MediumOf(dataType.Choice());
    if (medium < 0)
        return false;
    // Read from the same field for both directions: an OpenLogicalChannel has one channel number,
    // named for the forward side even when the entry describes a reverse channel. H.245 limits it
    // to 16 bits.
    msa.channel = static_cast<uint16_t>(entry.Get(OLC::forwardLogicalChannelNumber).Number());
    msa.session = static_cast<uint16_t>(h2250.Get(H2250Channel::sessionID).Number());
    msa.associatedSession = h2250.Get(H2250Channel::associatedSessionID).Number();
    if (!ProcessCapability(dataType, h2250, &cap, &msa))
        return false;
    // The reading loops delete cap for a reverse entry and keep msa, so msa has to carry the
    // capability itself. TraceRead also takes it from here.
    msa.cap = cap;
    return true;
}

void H323Call::TraceRead(const char* operation, bool reverse, const MSA& msa) {
    if (!Tracing())
        return;
    const MSCap& cap = msa.cap;
    char a[20], b[20];
    const char* direction = reverse ? "reverse" : "forward";
    if (cap.codec != -1)
        Trace("%s - %s chan %u, audio %u mfpp %u, sid %u, %s:%u, %s:%u", operation, direction, msa.channel, cap.codec,
              cap.frames, msa.session, Text(msa.rtp, a), msa.rtp.Port(), Text(msa.rtcp, b), msa.rtcp.Port());
    else if (cap.videoTag != -1)
        Trace("%s - %s chan %u, video %u, sid %u, %s:%u, %s:%u", operation, direction, msa.channel, cap.videoTag,
              msa.session, Text(msa.rtp, a), msa.rtp.Port(), Text(msa.rtcp, b), msa.rtcp.Port());
    else if (!cap.dataId.empty())
        Trace("%s - %s chan %u, data %s, sid %u, %s:%u, %s:%u", operation, direction, msa.channel, cap.dataId.c_str(),
              msa.session, Text(msa.rtp, a), msa.rtp.Port(), Text(msa.rtcp, b), msa.rtcp.Port());
    else
        Trace("%s - %s chan %u, multiplePayload, sid %u, %s:%u, %s:%u", operation, direction, msa.channel,
              msa.session, Text(msa.rtp, a), msa.rtp.Port(), Text(msa.rtcp, b), msa.rtcp.Port());
}

// Sorts the caller's proposals into one group per medium. A null element returns before remoteCaps
// is made, so it does not use up the single reading. No channel entities are made here; that waits
// for the answer built by BuildFastStart.
void H323Call::ProcessFastStart(Asn& fastStart) {
    if (fastStart.IsNull())
        return;
    if (remoteCaps != nullptr) {
        if (Tracing())
            Trace("ProcessFastStart: Already got the fastStart info");
        return;
    }
    remoteCaps = ThreeGroups();
    // The list ends at the first null element. An entry that cannot be decoded or used is skipped,
    // and the ones after it are still read.
    for (unsigned i = 0; !fastStart.Get(i).IsNull(); ++i) {
        FastStart entry;
        if (Tracing())
            Trace("ProcessFastStart - fastStart entry");
        if (!DecodeEntry(fastStart.Get(i), entry))
            continue;
        if (H323Session::msgTrace.load() >= 2)
            entry.Print(4);
        // In a proposal, a forward data type of nullData marks a channel the caller wants to
        // receive on, described by the reverse parameters. An entry with a real forward type
        // counts as forward even if reverse parameters are present, and one with neither is
        // skipped.
        bool forward = entry.Get(OLC::forwardLogicalChannelParameters).Get(Forward::dataType).Choice() !=
                       H245::DataType::nullData;
        if (!forward && !entry.Contains(OLC::reverseLogicalChannelParameters))
            continue;
        auto* cap = new MSCap();
        auto* msa = new MSA();
        int medium = -1;
        if (!ReadEntry(entry, !forward, *cap, *msa, medium)) {
            delete cap;
            delete msa;
            continue;
        }
        MSCapsGroup* group = remoteCaps->GetGroup(medium);
        TraceRead("ProcessFastStart", !forward, *msa);
        // Each forward capability joins the set in the caller's order, but only the first channel
        // of a medium is kept. With audio offered on channels 1 and 2, the group gets both
        // capabilities and the addresses and number of channel 1; the second msa is deleted.
        if (forward) {
            remoteCaps->Add(cap, group);
            if (group->forward == nullptr)
                group->forward = msa;
            else
                delete msa;
        } else {
            // Reverse entries add nothing to the capability list; only the first one's msa is
            // kept, for its channel number and addresses.
            delete cap;
            if (group->reverse == nullptr)
                group->reverse = msa;
            else
                delete msa;
        }
    }
    // Only an audio channel in either direction counts. A proposal with video alone fills
    // remoteCaps but leaves fastStartReceived unchanged.
    MSCapsGroup* audio = remoteCaps->GetGroup(kAudio);
    if (audio->forward != nullptr || audio->reverse != nullptr)
        fastStartReceived = true;
}

// Unlike ProcessFastStart this can run more than once for a call, and the latest answer wins. It
// also creates the channel entities, because an answer settles which channels are open.
void H323Call::ProcessFastStartResponse(Asn& fastStart) {
    if (fastStart.IsNull())
        return;
    // The old entities must go before the new entries are read, or AddFastStartChannel would keep
    // an old one wherever a channel number is used again.
    h245Session->DeleteChannels();
    // Pointers into the earlier set, its groups or their channels are invalid from here on. For a
    // first answer without a set, deleting null does nothing.
    delete remoteCaps;
    remoteCaps = ThreeGroups();
    for (unsigned i = 0; !fastStart.Get(i).IsNull(); ++i) {
        FastStart entry;
        if (Tracing())
            Trace("ProcessFastStartReverse - fastStart entry");
        if (!DecodeEntry(fastStart.Get(i), entry))
            continue;
        if (H323Session::msgTrace.load() >= 2)
            entry.Print(4);
        // An answer is sorted by the presence of reverse parameters alone, without the nullData
        // test that ProcessFastStart applies to a proposal.
        bool reverse = entry.Contains(OLC::reverseLogicalChannelParameters);
        auto* cap = new MSCap();
        auto* msa = new MSA();
        int medium = -1;
        if (!ReadEntry(entry, reverse, *cap, *msa, medium)) {
            delete cap;
            delete msa;
            continue;
        }
        MSCapsGroup* group = remoteCaps->GetGroup(medium);
        TraceRead("ProcessFastStartResponse", reverse, *msa);
        if (!reverse) {
            remoteCaps->Add(cap, group);
            // One channel per medium and direction: a further forward entry still adds its
            // capability above, but its msa is dropped and it gets no entity.
            if (group->forward != nullptr) {
                delete msa;
                continue;
            }
            group->forward = msa;
            // A forward channel of this side's proposal is one it sends on, hence outgoing. No
            // local description is at hand here, so the entity is given only the remote one.
            AddFastStartChannel("ProcessFastStartResponse", false, nullptr, msa);
        } else {
            delete cap;
            if (group->reverse != nullptr) {
                delete msa;
                continue;
            }
            group->reverse = msa;
            AddFastStartChannel("ProcessFastStartResponse", true, nullptr, msa);
        }
    }
    // Set for every answer that is present, even if none of its entries could be read;
    // ProcessFastStart sets it only for an audio channel.
    fastStartReceived = true;
}
