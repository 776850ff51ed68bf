// The SIP call's video translation: the SDP "m=video" line to and from the
// H.245 video capabilities of the call control (H.264 as a generic video
// capability, H.261, H.263 and H.263 version 2 with its options).

#include "h323/Asn.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/tables/H245_module.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPParameter.h"

#include <cstring>
#include <memory>

namespace {

using H261 = H245::H261VideoCapability;
using H263 = H245::H263VideoCapability;
using H263Options = H245::H263Options;
using H263Version3 = H245::H263Version3Options;
using Generic = H245::GenericCapability;
using Parameter = H245::GenericParameter;

// This is the identifier written into the capability itself, while kH264Descriptor is the text set
// as the payload type's description. The two differ by one arc, so one cannot stand in for the
// other.
constexpr const char* kH264Identifier = "0.0.8.241.0.0.1";
// FromCapability recognises H.264 by an exact match with this text, and AddVideoCaps hands the
// same text to SetPayloadType. Both directions must go on sharing the constant.
constexpr const char* kH264Descriptor = "0.0.8.241.0.0.0.1";
// Marks H.263 version 2 in the payload value of a capability. Plain H.263 and H.261 carry 0 there
// and are told apart by their payload types, 34 and 31.
constexpr int kH263Version2Rfc = 2429;
constexpr int kH263PayloadType = 34;
constexpr int kH261PayloadType = 31;
// Every received video capability may use this much, in units of 100 bit/s.
constexpr int kVideoMaxBitRate = 4480;
// Used for the payloads we send. A received payload keeps the clock parsed from its rtpmap.
constexpr long kVideoClockRate = 90000;
// Picture intervals H.245 allows.
constexpr long kH261MaxMPI = 4;
constexpr long kH263MaxMPI = 32;

// The name keeps its trailing slash, which ends the match: "H263/" is not found in
// "H263-1998/90000", so the order of the table cannot confuse the H.263 variants. Its length also
// tells where the clock rate starts.
struct Encoding {
    const char* name;
    SIPVideoCap::SIPVideoMediaType type;
};

// In the order they are looked for in an rtpmap value.
constexpr Encoding kEncodings[] = {
    {"H264/", SIPVideoCap::H264},           {"H263/", SIPVideoCap::H263},
    {"H261/", SIPVideoCap::H261},           {"H263-1998/", SIPVideoCap::H263_1998},
    {"H263-2000/", SIPVideoCap::H263_2000},
};

// The fmtp parameters of an H.263 version 2 payload that switch on one of
// the h263Options.
struct OptionParameter {
    const char* name;
    // The component's index in h263Options, compared with the running flag number in
    // BuildH263Options.
    int option;
};
// Options missing from this table are sent as false. The opposite direction, FromH263Version2,
// writes just I, J and T of these names.
constexpr OptionParameter kOptionParameters[] = {
    {"I", H263Options::advancedIntraCodingMode},
    {"J", H263Options::deblockingFilterMode},
    {"N1", H263Options::dynamicPictureResizingByFour},
    {"N2", H263Options::dynamicPictureResizingSixteenthPel},
    {"N3", H263Options::dynamicWarpingHalfPel},
    {"N4", H263Options::dynamicWarpingSixteenthPel},
    {"K1", H263Options::slicesInOrder_NonRect},
    {"K2", H263Options::slicesInOrder_Rect},
    {"K3", H263Options::slicesNoOrder_NonRect},
    {"K4", H263Options::slicesNoOrder_Rect},
    {"T", H263Options::modifiedQuantizationMode},
};
// The number of leading boolean components, from index 0 up to and including
// reducedResolutionUpdate. The loop in BuildH263Options relies on these indexes being consecutive.
constexpr int kH263OptionFlags = H263Options::reducedResolutionUpdate + 1;

// The text must be exactly "1"; another spelling such as "01" leaves the option off.
bool IsOne(const SIPVideoCap& cap, const char* name) { return cap.GetParameterValue(name) == "1"; }

// A picture interval of the fmtp parameter, when given within the range
// H.245 allows: a value it cannot carry would make the whole set unsendable.
void AddMPI(Asn& video, int component, const SIPVideoCap& cap, const char* name, long highest) {
    const SIPParameter* parameter = cap.GetParameter(name);
    // A picture size the peer did not name is left out of the capability instead of getting a
    // default interval.
    if (parameter == nullptr)
        return;
    const long mpi = parameter->value.ConvertLong();
    // Out-of-range values are dropped, not clamped. CIF=5 is left out for H.261, whose limit is 4,
    // but is added for H.263, whose limit is 32.
    if (mpi >= 1 && mpi <= highest)
        video.Add(component, static_cast<int>(mpi));
}

void BuildH264(Asn& value) {
    Asn& generic = value.Add(H245::VideoCapability::genericVideoCapability);
    generic.Add(Generic::capabilityIdentifier).Add(H245::CapabilityIdentifier::standard, kH264Identifier);
    generic.Add(Generic::maxBitRate, kVideoMaxBitRate);
    Asn& collapsing = generic.Add(Generic::collapsing);
    // Each collapsing entry is a pair of identifier and value. The profile is parameter 41 as a
    // boolean array, the level parameter 42 as an unsigned minimum; the value's type has to fit
    // its parameter.
    Asn& profile = collapsing.Append();
    profile.Add(Parameter::parameterIdentifier).Add(H245::ParameterIdentifier::standard, 41);
    profile.Add(Parameter::parameterValue).Add(H245::ParameterValue::booleanArray, 64);
    Asn& level = collapsing.Append();
    level.Add(Parameter::parameterIdentifier).Add(H245::ParameterIdentifier::standard, 42);
    level.Add(Parameter::parameterValue).Add(H245::ParameterValue::unsignedMin, 29);
}

// Just QCIF and CIF are looked up, as H.261 has no smaller format; an SQCIF parameter is ignored.
// The remaining components are fixed.
void BuildH261(Asn& value, const SIPVideoCap& cap) {
    Asn& h261 = value.Add(H245::VideoCapability::h261VideoCapability);
    AddMPI(h261, H261::qcifMPI, cap, "QCIF", kH261MaxMPI);
    AddMPI(h261, H261::cifMPI, cap, "CIF", kH261MaxMPI);
    h261.Add(H261::temporalSpatialTradeOffCapability, false);
    // In units of 100 bit/s, so 4480 announces 448,000 bit/s, whatever rate the peer's parameters
    // mention.
    h261.Add(H261::maxBitRate, kVideoMaxBitRate);
    h261.Add(H261::stillImageTransmission, false);
    h261.Add(H261::videoBadMBsCap, false);
}

void BuildH263Options(Asn& h263, const SIPVideoCap& cap) {
    Asn& options = h263.Add(H263::h263Options);
    // Walks the components by index so that each boolean gets a value, including those without an
    // fmtp name. With "T=1" in the parameters, the inner loop sets on when flag reaches
    // modifiedQuantizationMode; the flags of the other names stay false unless their own parameter
    // is "1".
    for (int flag = 0; flag < kH263OptionFlags; ++flag) {
        bool on = false;
        for (const OptionParameter& p : kOptionParameters)
            on = on || (p.option == flag && IsOne(cap, p.name));
        options.Add(flag, on);
    }
    // These two lie beyond the run covered by the loop and have to be added by name.
    options.Add(H263Options::separateVideoBackChannel, false);
    options.Add(H263Options::videoBadMBsCap, false);
    Asn& version3 = options.Add(H263Options::h263Version3Options);
    // Relies on the version 3 flags being consecutive from dataPartitionedSlices to
    // spareReferencePictures. No fmtp parameter switches them on.
    for (int flag = H263Version3::dataPartitionedSlices; flag <= H263Version3::spareReferencePictures; ++flag)
        version3.Add(flag, false);
}

// Serves both H.263 encodings. The version2 argument decides whether the F parameter counts and
// whether hrd_B and the h263Options are present; the picture intervals are handled alike.
void BuildH263(Asn& value, const SIPVideoCap& cap, bool version2) {
    Asn& h263 = value.Add(H245::VideoCapability::h263VideoCapability);
    AddMPI(h263, H263::sqcifMPI, cap, "SQCIF", kH263MaxMPI);
    AddMPI(h263, H263::qcifMPI, cap, "QCIF", kH263MaxMPI);
    AddMPI(h263, H263::cifMPI, cap, "CIF", kH263MaxMPI);
    h263.Add(H263::maxBitRate, kVideoMaxBitRate);
    h263.Add(H263::unrestrictedVector, false);
    h263.Add(H263::arithmeticCoding, false);
    // For plain H.263 this is false even if the peer sent F=1.
    h263.Add(H263::advancedPrediction, version2 && IsOne(cap, "F"));
    h263.Add(H263::pbFrames, false);
    h263.Add(H263::temporalSpatialTradeOffCapability, false);
    if (version2)
        h263.Add(H263::hrd_B, 0);
    h263.Add(H263::errorCompensation, false);
    if (version2)
        BuildH263Options(h263, cap);
}

// The fmtp parameter of a picture interval the capability carries.
void AddMPIParameter(SIPVideoCap* video, const Asn& capability, int component, const char* name) {
    const Asn& mpi = capability.Get(component);
    // An absent component gives no parameter, so the SDP names just the picture sizes the
    // capability holds. CIF with interval 2 becomes "CIF=2".
    if (!mpi.IsNull())
        video->parameters.Append(new SIPParameter(name, SIPData(mpi.Number())));
}

void AddFlagParameter(SIPVideoCap* video, const Asn& flag, const char* name) {
    // An absent flag and a false one are treated alike: nothing is written, not even a "0".
    if (!flag.IsNull() && flag.Flag())
        video->parameters.Append(new SIPParameter(name, "1"));
}

SIPVideoCap* FromH263Version2(const MSCap& cap) {
    // Version 2 has no fixed payload number, so the one in the capability is kept, unlike in
    // FromH263 and FromH261.
    auto* video = new SIPVideoCap(cap.payloadType, SIPVideoCap::H263_1998, kVideoClockRate);
    const Asn& h263 = cap.value->Get(MSCap::kH263);
    AddMPIParameter(video, h263, H263::sqcifMPI, "SQCIF");
    AddMPIParameter(video, h263, H263::qcifMPI, "QCIF");
    AddMPIParameter(video, h263, H263::cifMPI, "CIF");
    AddFlagParameter(video, h263.Get(H263::advancedPrediction), "F");
    const Asn& options = h263.Get(H263::h263Options);
    AddFlagParameter(video, options.Get(H263Options::advancedIntraCodingMode), "I");
    AddFlagParameter(video, options.Get(H263Options::deblockingFilterMode), "J");
    AddFlagParameter(video, options.Get(H263Options::modifiedQuantizationMode), "T");
    return video;
}

SIPVideoCap* FromH263(const MSCap& cap) {
    // FromCapability has already checked that the capability's payload type is 34, so the constant
    // changes nothing. Options such as F are not written for plain H.263.
    auto* video = new SIPVideoCap(kH263PayloadType, SIPVideoCap::H263, kVideoClockRate);
    const Asn& h263 = cap.value->Get(MSCap::kH263);
    AddMPIParameter(video, h263, H263::sqcifMPI, "SQCIF");
    AddMPIParameter(video, h263, H263::qcifMPI, "QCIF");
    AddMPIParameter(video, h263, H263::cifMPI, "CIF");
    return video;
}

SIPVideoCap* FromH261(const MSCap& cap) {
    auto* video = new SIPVideoCap(kH261PayloadType, SIPVideoCap::H261, kVideoClockRate);
    const Asn& h261 = cap.value->Get(MSCap::kH261);
    AddMPIParameter(video, h261, H261::qcifMPI, "QCIF");
    AddMPIParameter(video, h261, H261::cifMPI, "CIF");
    return video;
}

// The sent payload of a capability of the call control, null for one that
// SDP does not carry.
SIPVideoCap* FromCapability(const MSCap& cap) {
    // A non-empty text settles the matter alone: it is H.264 or the capability is not sent. This
    // comes before the check of cap.value because the H.264 payload is built without it.
    if (!cap.payloadText.empty())
        return cap.payloadText == kH264Descriptor
                   ? new SIPVideoCap(cap.payloadType, SIPVideoCap::H264, kVideoClockRate)
                   : nullptr;
    // The functions below dereference cap.value.
    if (cap.value == nullptr)
        return nullptr;
    // Tested before the payload types, so version 2 is accepted under any number. Type 96 with
    // value 2429 becomes H263-1998 on 96, while type 96 with value 0 falls through to null.
    if (cap.payloadValue == kH263Version2Rfc)
        return FromH263Version2(cap);
    if (cap.payloadValue == 0 && cap.payloadType == kH263PayloadType)
        return FromH263(cap);
    if (cap.payloadValue == 0 && cap.payloadType == kH261PayloadType)
        return FromH261(cap);
    return nullptr;
}

}  // namespace

// Replaces remoteVideoDesc with what the body's video line offers. A missing body or video line
// leaves the earlier description untouched.
void SIPCall::ProcessInRTPAVPVideo(SIPMsgBody* body) {
    SIPMBMediaDesc* desc = body != nullptr ? body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "video") : nullptr;
    if (desc == nullptr)
        return;
    // Filled separately and moved into the member at the end, so the old description stays in
    // place until the new one is complete.
    auto video = std::make_unique<SIPVideoDesc>();
    video->port = desc->mediaPort;
    for (uint16_t payload : desc->payloads) {
        if (payload == SIPMBMediaDesc::kNoPayload)
            continue;
        const SIPData map = desc->GetMBParameterValue(payload, "rtpmap");
        const Encoding* found = nullptr;
        int at = SIPData::npos;
        for (const Encoding& e : kEncodings) {
            if ((at = map.Find(e.name)) != SIPData::npos) {
                found = &e;
                break;
            }
        }
        // A payload whose rtpmap names none of the encodings is skipped, even if its number is a
        // static one such as 34.
        if (found == nullptr)
            continue;
        // The clock follows the slash: for "H264/90000" the name is found at 0 and is 5 long, so
        // the text from 5 on gives 90000.
        const long clock = map.SubString(at + static_cast<int>(std::strlen(found->name)), -1).ConvertLong();
        auto* cap = new SIPVideoCap(payload, found->type, clock);
        if (SIPMBParameter* fmtp = desc->GetMBParameter(payload, "fmtp")) {
            OSListIterator it(&fmtp->params);
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                auto* p = static_cast<SIPParameter*>(o);
                // New parameter objects are made so that the capability's list does not share
                // entries with the message body's list.
                cap->parameters.Append(new SIPParameter(p->name, p->value));
            }
        }
        video->caps.Append(cap);
    }
    // Also done when no payload was recognised; the description then holds the port and an empty
    // list.
    remoteVideoDesc = std::move(video);
}

// Builds localVideoDesc from the group in the group's order. A null group still yields a
// description, with the port but no payloads.
void SIPCall::GenerateOutRTPAVPVideo(const MSCapsGroup* group, unsigned short port) {
    auto video = std::make_unique<SIPVideoDesc>();
    video->port = port;
    for (int i = 0; group != nullptr && i < group->Count(); ++i) {
        const MSCap* cap = group->GetCap(i);
        if (cap == nullptr)
            continue;
        if (SIPVideoCap* payload = FromCapability(*cap))
            video->caps.Append(payload);
    }
    localVideoDesc = std::move(video);
}

void SIPCall::AddVideoCaps(MSCaps* caps, MSCapsGroup* group, const SIPVideoDesc* desc) const {
    if (caps == nullptr || desc == nullptr)
        return;
    // The iterator takes a non-const list; the loop just reads it.
    OSListIterator it(const_cast<OSIndirectList*>(&desc->caps));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        const auto& video = *static_cast<SIPVideoCap*>(o);
        Asn value(H245_module, H245_VideoCapability);
        // The continue for H263_2000 moves on to the next payload of the list, so no MSCap is made
        // for it.
        switch (video.mediaType) {
        case SIPVideoCap::H264: BuildH264(value); break;
        case SIPVideoCap::H261: BuildH261(value, video); break;
        case SIPVideoCap::H263: BuildH263(value, video, false); break;
        case SIPVideoCap::H263_1998: BuildH263(value, video, true); break;
        case SIPVideoCap::H263_2000: continue;  // H.245 has no capability for it
        }
        auto* cap = new MSCap(MSCap::kReceiveAndTransmitVideo, value);
        // What is set here is what FromCapability later tests: H.264 by its text, version 2 by
        // 2429, and the other two by value 0 plus their payload type. H.263 received on 34 is
        // stored as 34 with 0.
        if (video.mediaType == SIPVideoCap::H264)
            cap->SetPayloadType(video.payloadType, kH264Descriptor);
        else
            cap->SetPayloadType(video.payloadType, video.mediaType == SIPVideoCap::H263_1998 ? kH263Version2Rfc : 0);
        caps->Add(cap, group);
    }
}
