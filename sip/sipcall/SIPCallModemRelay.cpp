// The SIP call's V.150.1 modem-relay translation: the v150fw, NoAudio and
// telephone-event payloads of the SDP audio line with the v150mr payload of
// the "udpsprt" line, to and from the V.150.1 capabilities of the call
// control (a v150fw data capability inside a multiple-payload capability,
// and a modem-relay data capability carrying a PER-encoded
// V150MoIPCapability).

#include "h323/Asn.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/PERStream.h"
#include "h323/V150MoIPCapability.h"
#include "h323/tables/H245_module.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPStackServices.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* kFirmwareIdentifier = "0.0.22.1";
// Eight characters long, so with the dot the version starts at index 9: "0.0.22.0.1.1" gives
// "1.1". Because of that suffix this identifier is matched as a prefix, whereas the firmware
// identifier is compared whole.
constexpr const char* kModemRelayIdentifier = "0.0.22.0";
// The version follows the modem-relay identifier and a dot.
constexpr size_t kVersionOffset = 9;
constexpr int kEncodedLimit = 256;
constexpr uint16_t kMaxPayloadType = 127;
// Modulation n of the flags is bit n - 1 of the capability's support.
constexpr int kModulationBits = V150MoIPCapability::kModulations;

// A fixed set of parameters from which GenerateOutUDPSPRT(bool) fills a SIPV150Cap. The constants
// below are initialised by position, so reordering these fields would move values into the wrong
// ones without a compile error wherever the types agree.
struct Profile {
    bool asCapability;
    uint16_t v150mrPT;
    uint32_t mr, mg, cdscSelect;
    uint16_t telephoneEventPT, v150fwPT, noAudioPT;
    const char* telephoneEvents;
    const char* modulations;  // as an mrmods list
};

constexpr uint16_t kOwnSprtPort = 61459;

constexpr Profile kMediaLine = {false, 106, 1, 0, 1, 101, 104, 105, "0-16,32,33,34,35", "1-4,6,8,10-14,16,17"};
constexpr Profile kDeclaration = {true, 100, 1, 1, 3, 97, 98, 0, "0-15,32,33,34,35,66,70", "1-4,10-12,14,17"};

bool Contains(const SIPData& text, const char* what) { return text.Find(what) != SIPData::npos; }

// The first sub-capability of the group's first multiple-payload capability
// that is the v150fw data capability.
const MSCap* FirmwareCap(const MSCapsGroup* group) {
    // The null test sits in the loop condition, so a missing group falls through to the null
    // result.
    for (int i = 0; group != nullptr && i < group->Count(); ++i) {
        const MSCap* cap = group->GetCap(i);
        if (cap == nullptr || cap->SubCapCount() == 0)
            continue;
        for (int n = 0; n < cap->SubCapCount(); ++n)
            if (cap->SubCap(n)->dataId == kFirmwareIdentifier)
                return cap->SubCap(n);
        // The search ends at the first capability that has sub-capabilities, even if none of them
        // matches; later ones are not looked at.
        return nullptr;
    }
    return nullptr;
}

// Compares only the identifier's leading characters, so "0.0.22.0.1.1" matches whatever its
// version. The first match wins, and a null group gives null.
const MSCap* ModemRelayDataCap(const MSCapsGroup* group) {
    for (int i = 0; group != nullptr && i < group->Count(); ++i) {
        const MSCap* cap = group->GetCap(i);
        if (cap != nullptr && cap->dataId.compare(0, std::strlen(kModemRelayIdentifier), kModemRelayIdentifier) == 0)
            return cap;
    }
    return nullptr;
}

// The nonCollapsingRaw octets of a generic data capability, or the null value.
const Asn& RawOctets(const MSCap& cap) {
    using Application = H245::DataApplicationCapability_application;
    // AsnSentinel serves as the null value, so the caller can test IsNull() on the returned
    // reference in every case. The reference otherwise points into the capability and must not
    // outlive it.
    if (cap.value == nullptr)
        return AsnSentinel;
    const Asn& application = cap.value->Get(H245::DataApplicationCapability::application);
    // The alternative has to be checked before it is fetched, since other data applications do not
    // hold a generic capability.
    if (application.Choice() != Application::genericDataCapability)
        return AsnSentinel;
    return application.Get(Application::genericDataCapability).Get(H245::GenericCapability::nonCollapsingRaw);
}

}  // namespace

// Reads the far end's SDP in two passes: the audio line for the event, firmware and NoAudio
// payloads, then the "udpsprt" line of the same media for the relay payload and its parameters.
// The result goes into remoteV150Cap, which ModemRelayCap later turns into a capability. Each
// early return leaves the previous remoteV150Cap in place.
void SIPCall::ProcessInUDPSPRT(SIPMsgBody* body, const char* media) {
    SIPMBMediaDesc* audio = body != nullptr && media != nullptr
                                ? body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, media)
                                : nullptr;
    if (audio == nullptr)
        return;
    uint16_t events = 0;
    uint16_t firmware = 0;
    uint16_t noAudio = 0;
    SIPData eventList;
    // Every payload is visited, so if two share a mapping the later one is kept. The "udpsprt"
    // loop below stops at its first match instead.
    for (uint16_t payload : audio->payloads) {
        // RTP carries seven bits of payload type; the capabilities made of
        // these payloads can carry no other.
        if (payload > kMaxPayloadType)
            continue;
        const SIPData map = audio->GetMBParameterValue(payload, "rtpmap");
        if (Contains(map, "telephone-event")) {
            events = payload;
            eventList = audio->GetMBParameterValue(payload, "fmtp");
        }
        if (Contains(map, "NoAudio"))
            noAudio = payload;
        if (Contains(map, "v150fw"))
            firmware = payload;
    }
    // 0 stands for not found. The firmware payload is required, while the event and NoAudio
    // payloads may stay 0.
    if (firmware == 0)
        return;
    SIPMBMediaDesc* sprt = body->GetMBMediaDesc(SIPMBMediaDesc::TP_UDPSPRT, media);
    if (sprt == nullptr)
        return;
    // Here a separate marker, not 0, means not found, so relay payload 0 would pass this check;
    // ModemRelayCap turns it down later.
    uint16_t relay = SIPMBMediaDesc::kNoPayload;
    for (uint16_t payload : sprt->payloads) {
        if (payload <= kMaxPayloadType && Contains(sprt->GetMBParameterValue(payload, "sprtmap"), "v150mr")) {
            relay = payload;
            break;
        }
    }
    if (relay == SIPMBMediaDesc::kNoPayload)
        return;

    // Built aside and moved into the call at the end, so the call does not hold a half-filled
    // capability.
    auto v150 = std::make_unique<SIPV150Cap>();
    v150->telephoneEventPT = events;
    v150->v150fwPT = firmware;
    v150->noAudioPT = noAudio;
    v150->telephoneEvents = eventList;
    v150->sprtPort = sprt->mediaPort;
    v150->v150mrPT = relay;
    // Reads one numeric parameter of the relay payload. A missing parameter leaves the field at
    // the default SIPV150Cap gave it.
    auto number = [&](const char* name, uint32_t* field) {
        const SIPData value = sprt->GetParameterValue(relay, name);
        if (!value.empty())
            *field = static_cast<uint32_t>(value.ConvertLong());
    };
    number("mr", &v150->mr);
    number("mg", &v150->mg);
    number("CDSCselect", &v150->cdscSelect);
    const SIPData modulations = sprt->GetParameterValue(relay, "mrmods");
    if (!modulations.empty()) {
        // The text is kept as received beside the flags read from it.
        v150->modulationText = modulations;
        v150->ReadModulations(modulations);
    }
    const SIPData delay = sprt->GetParameterValue(relay, "jmdelay");
    // Only the exact words "yes" and "no" change the setting; a missing or different value keeps
    // the default.
    if (delay == "yes")
        v150->jmDelay = true;
    else if (delay == "no")
        v150->jmDelay = false;
    const SIPData version = sprt->GetParameterValue(relay, "versn");
    if (!version.empty())
        v150->version = version;
    remoteV150Cap = std::move(v150);
}

// Goes the other way: takes the call control's capabilities and fills localV150Cap for our SDP. It
// needs both the firmware capability in the audio group and the modem relay capability in the data
// group. If either is missing, or the octets are absent or do not decode, localV150Cap stays as it
// was.
void SIPCall::GenerateOutUDPSPRT(const MSCapsGroup* audioGroup, const MSCapsGroup* dataGroup, unsigned short port) {
    const MSCap* firmware = FirmwareCap(audioGroup);
    // The relay is looked up only once the firmware is found, so the single null test below covers
    // both.
    const MSCap* relay = firmware != nullptr ? ModemRelayDataCap(dataGroup) : nullptr;
    if (relay == nullptr)
        return;
    const Asn& octets = RawOctets(*relay);
    if (octets.IsNull() || octets.Bytes() == nullptr)
        return;
    V150MoIPCapability moip;
    if (moip.Decode(octets.Bytes(), octets.Length()) < 0) {
        SIPStackServices::Trace(0, "SIPCall::GenerateOutUDPSPRT - the modem relay capability does not decode\n");
        return;
    }
    // An existing object is reused, so fields from an earlier run remain unless they are assigned
    // below.
    if (localV150Cap == nullptr)
        localV150Cap = std::make_unique<SIPV150Cap>();
    SIPV150Cap& v150 = *localV150Cap;
    v150.asCapability = false;
    v150.telephoneEventPT = 101;
    v150.v150fwPT = static_cast<uint16_t>(firmware->payloadType);
    v150.noAudioPT = 0;
    v150.sprtPort = port;
    v150.v150mrPT = static_cast<uint16_t>(relay->payloadType);
    v150.mr = static_cast<uint32_t>(moip.modemRelayType);
    v150.mg = static_cast<uint32_t>(moip.gatewayType);
    v150.cdscSelect = static_cast<uint32_t>(moip.callDiscriminationMode);
    v150.jmDelay = moip.delayedJMEnabled != 0;
    // The size test comes first because substr throws when the start lies past the end. An
    // identifier without a version gives an empty one.
    v150.version = relay->dataId.size() > kVersionOffset ? SIPData(relay->dataId.substr(kVersionOffset)) : SIPData();
    // Needed because the object may be reused: the next loop starts at index 1 and would leave an
    // old flag 0 standing.
    for (uint32_t& flag : v150.modulations)
        flag = 0;
    // Bit 0 goes to flag 1, bit 1 to flag 2 and so on. A support value of 5, binary 101, sets
    // flags 1 and 3. The bounds of both sides are checked, so neither the bit range nor the array
    // is overrun.
    for (int bit = 0; bit < kModulationBits && bit + 1 < SIPV150Cap::kModulations; ++bit)
        v150.modulations[bit + 1] = (moip.modulationSupport >> bit) & 1u;
    // Has to follow the loop, as the text is made from the flags.
    v150.BuildModulationText();
    v150.telephoneEvents = "0-16,32-35";
}

// Fills localV150Cap from one of the two fixed profiles, without looking at any capability set. A
// new object replaces the old one, so nothing carries over from an earlier call.
void SIPCall::GenerateOutUDPSPRT(bool asCapability) {
    const Profile& profile = asCapability ? kDeclaration : kMediaLine;
    auto v150 = std::make_unique<SIPV150Cap>();
    v150->asCapability = profile.asCapability;
    // The declaration announces the call's current media port, converted from text, so mediaPort
    // must be set beforehand; the media line uses the fixed port.
    v150->sprtPort = asCapability ? static_cast<uint16_t>(mediaPort.ConvertLong()) : kOwnSprtPort;
    v150->v150mrPT = profile.v150mrPT;
    v150->mr = profile.mr;
    v150->mg = profile.mg;
    v150->cdscSelect = profile.cdscSelect;
    v150->jmDelay = false;
    v150->version = "1.1";
    v150->telephoneEventPT = profile.telephoneEventPT;
    v150->v150fwPT = profile.v150fwPT;
    v150->noAudioPT = profile.noAudioPT;
    v150->telephoneEvents = profile.telephoneEvents;
    // The profile's list is first read into the flags, and the text is then rebuilt from them, so
    // the two agree.
    v150->ReadModulations(profile.modulations);
    v150->BuildModulationText();
    localV150Cap = std::move(v150);
}

// Builds the call control's modem relay capability from what ProcessInUDPSPRT stored. Returns null
// if nothing was stored, the relay payload is 0 or an encoding fails. The caller owns the returned
// object and must delete it.
MSCap* SIPCall::ModemRelayCap() const {
    const SIPV150Cap* v150 = remoteV150Cap.get();
    if (v150 == nullptr || v150->v150mrPT == 0)
        return nullptr;
    V150MoIPCapability moip;
    moip.modemRelayType = static_cast<int32_t>(v150->mr);
    moip.gatewayType = 0;  // ntcx, whatever the far end's mg says
    moip.callDiscriminationMode = static_cast<int32_t>(v150->cdscSelect);
    moip.modulationSupport = 0;
    // The reverse of the mapping in GenerateOutUDPSPRT: flag n becomes bit n - 1, so flags 1 and 3
    // give 1 + 4 = 5. Flag 0 has no bit and is passed over.
    for (int bit = 0; bit < kModulationBits && bit + 1 < SIPV150Cap::kModulations; ++bit)
        if (v150->modulations[bit + 1] != 0)
            moip.modulationSupport |= 1u << bit;
    moip.delayedJMEnabled = v150->jmDelay ? 1 : 0;
    unsigned char encoded[kEncodedLimit];
    const int length = moip.Encode(encoded, sizeof encoded);
    // A length of 0 is refused like a negative one, since the capability would carry no octets.
    if (length <= 0) {
        SIPStackServices::Trace(0, "SIPCall - the far end's modem relay parameters (mr %u, CDSCselect %u) cannot be sent on\n",
                                v150->mr, v150->cdscSelect);
        return nullptr;
    }
    // Joins the parts in the form the other direction cuts apart: version "1.1" gives
    // "0.0.22.0.1.1".
    const std::string identifier = std::string(kModemRelayIdentifier) + "." + v150->version.str();
    auto cap = std::make_unique<MSCap>(MSCap::kReceiveAndTransmitData, identifier.c_str(), encoded, length, 64000);
    cap->payloadType = v150->v150mrPT;
    // The version names the identifier: one that makes no object identifier
    // would make the whole capability set unsendable.
    unsigned char scratch[kEncodedLimit + 64];
    // A trial encoding whose output is thrown away; only its success matters. The buffer is 64
    // bytes larger than the limit for the inner octets, leaving room for the structure around
    // them.
    PERStream per(scratch, sizeof scratch);
    if (cap->value == nullptr || per.Encode(*cap->value) <= 0) {
        SIPStackServices::Trace(0, "SIPCall - the far end's modem relay version cannot be sent on\n");
        return nullptr;
    }
    // Until this point the unique_ptr frees the capability on a failed exit; release() hands it to
    // the caller.
    return cap.release();
}
