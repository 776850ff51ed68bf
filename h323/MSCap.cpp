#include "h323/MSCap.h"

#include "h323/Asn.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSConsole.h"

#include <cstring>

namespace {

// Components of the H.245 types a capability's value is made of.
enum : int {
    kG7231Frames = 0,  // AudioCapability g7231
    kG7231Silence = 1,
    kH261QcifMPI = 0,  // H261VideoCapability
    kH261CifMPI = 1,
    kH261TemporalSpatial = 2,
    kH261MaxBitRate = 3,
    kH261StillImage = 4,
    kH261BadMBs = 5,
    kH263SqcifMPI = 0,  // H263VideoCapability
    kH263QcifMPI = 1,
    kH263CifMPI = 2,
    kH263MaxBitRate = 5,
    kH263UnrestrictedVector = 6,
    kH263ArithmeticCoding = 7,
    kH263AdvancedPrediction = 8,
    kH263PbFrames = 9,
    kH263TemporalSpatial = 10,
    kH263HrdB = 11,
    kH263BppMaxKb = 12,
    kH263ErrorCompensation = 18,
    kNonStandardIdentifier = 0,  // NonStandardParameter
    kNonStandardData = 1,
    kH221NonStandard = 1,        // NonStandardIdentifier
    kApplication = 0,            // DataApplicationCapability
    kDataMaxBitRate = 1,
    kGenericDataCapability = 13, // of its application
    kCapabilityIdentifier = 0,   // GenericCapability
    kNonCollapsing = 3,
    kNonCollapsingRaw = 4,
    kStandard = 0,               // CapabilityIdentifier, ParameterIdentifier
    kParameterIdentifier = 0,    // GenericParameter
    kParameterValue = 1,
    kLogical = 0,                // ParameterValue
    kOctetString = 6,
    kEventPayloadType = 0,       // AudioTelephonyEventCapability
    kEvents = 1,
    kElements = 0,               // MultiplePayloadStream
    kDataType = 0,               // MultiplePayloadStreamElement
    kElementPayloadType = 1,
    kVideoData = 2,              // DataType
    kAudioData = 3,
    kData = 4,
    kMultiplePayloadStream = 10,
};

// The codecs whose AudioCapability alternative is a frame count, with the
// count a caller's 0 stands for.
int DefaultFrames(int codec) {
    switch (codec) {
    case MSCap::kG711Alaw64k:
    case MSCap::kG711Alaw56k:
    case MSCap::kG711Ulaw64k:
    case MSCap::kG711Ulaw56k: return 30;
    case MSCap::kG722_64k:
    case MSCap::kG722_56k:
    case MSCap::kG722_48k:
    case MSCap::kG7231:
    case MSCap::kG728:
    case MSCap::kG729:
    case MSCap::kG729AnnexA:
    case MSCap::kG729wAnnexB:
    case MSCap::kG729AnnexAwAnnexB: return 3;
    default: return 0;
    }
}

bool CountsFrames(int codec) { return codec != MSCap::kG7231 && DefaultFrames(codec) != 0; }

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// ---- construction -----------------------------------------------------------

MSCap::MSCap() = default;

MSCap::MSCap(int kindOf, int a, int b, int, int, int) {
    if (kindOf >= kReceiveVideo && kindOf <= kReceiveAndTransmitVideo) {
        StdVideo(a, b);
        kind = kindOf;
    } else if (kindOf >= kReceiveAudio && kindOf <= kReceiveAndTransmitAudio) {
        StdAudio(a, b);
        kind = kindOf;
    } else if (kindOf == kReceiveUserInput) {
        StdInput(a);
    } else if (kindOf == kTelephoneEvent) {
        TelephoneEvent(a, nullptr);
    } else if (kindOf == kMultiplePayload) {
        kind = kMultiplePayload;
    }
}

MSCap::MSCap(int kindOf, int type, const char* events, int, int, int) {
    if (kindOf == kTelephoneEvent)
        TelephoneEvent(type, events);
}

MSCap::MSCap(int kindOf, int country, int extension, int manufacturer, const unsigned char* data, int length) {
    if (kindOf == kNonStandard)
        NonStandard(country, extension, manufacturer, data, length);
}

MSCap::MSCap(int kindOf, const char* identifier, const unsigned char* data, int length, int maxBitRate) {
    if (kindOf < kReceiveData || kindOf > kReceiveAndTransmitData)
        return;
    GenericData(identifier, data, length, maxBitRate);
    kind = kindOf;
}

MSCap::MSCap(int kindOf, const Asn& capability) { SetCapability(capability, kindOf); }

MSCap::MSCap(const MSCap& other) : OSListObj() { CopyFrom(other); }

MSCap& MSCap::operator=(const MSCap& other) {
    if (this != &other)
        CopyFrom(other);
    return *this;
}

MSCap::~MSCap() { SetValue(nullptr); }

void MSCap::CopyFrom(const MSCap& other) {
    entryNumber = other.entryNumber;
    codec = other.codec;
    frames = other.frames;
    silenceSuppression = other.silenceSuppression;
    videoTag = other.videoTag;
    dataId = other.dataId;
    payloadType = other.payloadType;
    payloadValue = other.payloadValue;
    payloadText = other.payloadText;
    kind = other.kind;
    SetValue(other.value != nullptr ? other.value->Clone() : nullptr);
    subCaps.Flush();
    OSListIterator it(const_cast<OSIndirectList*>(&other.subCaps));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;)
        subCaps.Append(new MSCap(*static_cast<MSCap*>(obj)));
}

void MSCap::SetValue(Asn* newValue) {
    if (value != nullptr)
        value->Free();
    value = newValue;
}

void MSCap::UnSet() {
    entryNumber = 0;
    codec = -1;
    dataId.clear();
    frames = 0;
    silenceSuppression = false;
    payloadType = 0;
    payloadValue = 0;
    payloadText.clear();
    videoTag = -1;
    kind = -1;
    SetValue(nullptr);
    subCaps.Flush();
}

void MSCap::AddSubCap(MSCap* cap) { subCaps.Append(cap); }

MSCap* MSCap::SubCap(int n) const {
    if (n < 0)
        return nullptr;
    return static_cast<MSCap*>(subCaps[n]);
}

// ---- builders -------------------------------------------------------------------

void MSCap::StdAudio(int codecOf, int framesOf) {
    UnSet();
    kind = kReceiveAndTransmitAudio;
    codec = codecOf;
    frames = framesOf != 0 ? framesOf : DefaultFrames(codecOf);
    silenceSuppression = false;
    SetValue(Asn::Alloc(H245_module, H245_AudioCapability));
    if (codec == kG7231) {
        Asn& g7231 = value->Add(kG7231);
        g7231.Add(kG7231Frames, frames);
        g7231.Add(kG7231Silence, false);
    } else if (CountsFrames(codec)) {
        value->Add(codec, frames);
    }
}

void MSCap::StdVideo(int tag, int maxBitRate) {
    UnSet();
    kind = kReceiveAndTransmitVideo;
    videoTag = tag;
    SetValue(Asn::Alloc(H245_module, H245_VideoCapability));
    if (tag == kH263) {
        Asn& h263 = value->Add(kH263);
        h263.Add(kH263SqcifMPI, 1);
        h263.Add(kH263QcifMPI, 1);
        h263.Add(kH263CifMPI, 1);
        h263.Add(kH263MaxBitRate, maxBitRate);
        h263.Add(kH263UnrestrictedVector, false);
        h263.Add(kH263ArithmeticCoding, false);
        h263.Add(kH263AdvancedPrediction, false);
        h263.Add(kH263PbFrames, false);
        h263.Add(kH263TemporalSpatial, false);
        h263.Add(kH263HrdB, 0);
        h263.Add(kH263BppMaxKb, 0);
        h263.Add(kH263ErrorCompensation, false);
    } else if (tag == kH261) {
        Asn& h261 = value->Add(kH261);
        h261.Add(kH261QcifMPI, 1);
        h261.Add(kH261CifMPI, 1);
        h261.Add(kH261TemporalSpatial, false);
        h261.Add(kH261MaxBitRate, maxBitRate);
        h261.Add(kH261StillImage, false);
        h261.Add(kH261BadMBs, false);
    }
}

void MSCap::StdInput(int alternative) {
    UnSet();
    kind = kReceiveUserInput;
    SetValue(Asn::Alloc(H245_module, H245_UserInputCapability));
    value->Add(alternative);
}

void MSCap::StdData() { UnSet(); }

void MSCap::TelephoneEvent(int type, const char* events) {
    UnSet();
    kind = kTelephoneEvent;
    SetValue(Asn::Alloc(H245_module, H245_AudioTelephonyEventCapability));
    value->Add(kEventPayloadType, type);
    value->Add(kEvents, events != nullptr ? events : "");
}

void MSCap::NonStandard(int country, int extension, int manufacturer, const unsigned char* data, int length) {
    UnSet();
    kind = kNonStandard;
    SetValue(Asn::Alloc(H245_module, H245_NonStandardParameter));
    Asn& h221 = value->Add(kNonStandardIdentifier).Add(kH221NonStandard);
    h221.Add(0, country);
    h221.Add(1, extension);
    h221.Add(2, manufacturer);
    value->Add(kNonStandardData, data, data != nullptr && length > 0 ? length : 0);
}

void MSCap::GenericData(const char* identifier, const unsigned char* data, int length, int maxBitRate) {
    UnSet();
    const char* id = identifier != nullptr ? identifier : "";
    dataId = id;
    SetValue(Asn::Alloc(H245_module, H245_DataApplicationCapability));
    Asn& generic = value->Add(kApplication).Add(kGenericDataCapability);
    value->Add(kDataMaxBitRate, maxBitRate / 100);
    generic.Add(kCapabilityIdentifier).Add(kStandard, id);
    if (data == nullptr)
        return;
    int count = length > 0 ? length : 0;
    if (StartsWith(id, "0.0.22.0")) {
        generic.Add(kNonCollapsingRaw, data, count);
    } else if (std::strcmp(id, "0.0.22.1") == 0) {
        Asn& parameters = generic.Add(kNonCollapsing);
        Asn& text = parameters.Append();
        text.Add(kParameterIdentifier).Add(kStandard, 0);
        text.Add(kParameterValue).Add(kOctetString, data, count);
        if (count != 0) {
            Asn& flag = parameters.Append();
            flag.Add(kParameterIdentifier).Add(kStandard, 1);
            flag.Add(kParameterValue).Add(kLogical);
        }
    }
}

bool MSCap::SetCapability(const Asn& capability, int kindOf) {
    UnSet();
    kind = kindOf;
    SetValue(capability.IsNull() ? nullptr : capability.Clone());
    if (kindOf >= kReceiveVideo && kindOf <= kReceiveAndTransmitVideo) {
        videoTag = capability.Choice();
    } else if (kindOf >= kReceiveAudio && kindOf <= kReceiveAndTransmitAudio) {
        codec = capability.Choice();
        if (codec == kG7231) {
            frames = capability.Get(kG7231).Get(kG7231Frames).Number();
            silenceSuppression = capability.Get(kG7231).Get(kG7231Silence).Flag();
        } else if (CountsFrames(codec)) {
            frames = capability.Get(codec).Number();
        }
    } else if (kindOf >= kReceiveData && kindOf <= kReceiveAndTransmitData) {
        const Asn& application = capability.Get(kApplication);
        const Asn& identifier = application.Get(kGenericDataCapability).Get(kCapabilityIdentifier);
        if (application.Choice() == kGenericDataCapability && identifier.Choice() == kStandard &&
            identifier.Get(kStandard).Text() != nullptr) {
            dataId = identifier.Get(kStandard).Text();
            if (Console != nullptr)
                Console->Print("MSCap::SetCapability - Generic Data Capability Identifier '%s'", dataId.c_str());
        }
    } else if (kindOf == kMultiplePayload) {
        const Asn& elements = capability.Get(kElements);
        for (unsigned i = 0; !elements.Get(i).IsNull(); ++i) {
            const Asn& element = elements.Get(i);
            const Asn& dataType = element.Get(kDataType);
            int subKind;
            switch (dataType.Choice()) {
            case kVideoData: subKind = kReceiveVideo; break;
            case kAudioData: subKind = kReceiveAudio; break;
            case kData: subKind = kReceiveData; break;
            case kMultiplePayloadStream: subKind = kMultiplePayload; break;
            default: continue;
            }
            auto* sub = new MSCap(subKind, dataType.Get(dataType.Choice()));
            sub->payloadType = element.Get(kElementPayloadType).Number();
            subCaps.Append(sub);
        }
    }
    return true;
}

void MSCap::BuildMultiplePayloads() {
    SetValue(Asn::Alloc(H245_module, H245_MultiplePayloadStream));
    Asn& elements = value->Add(kElements);
    OSListIterator it(&subCaps);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* sub = static_cast<MSCap*>(obj);
        int dataType = sub->codec != -1 ? kAudioData : sub->videoTag != -1 ? kVideoData : !sub->dataId.empty() ? kData : -1;
        // An element without data type could not be encoded, and with it
        // nothing of the capability set it belongs to.
        if (dataType < 0 || sub->value == nullptr)
            continue;
        Asn& element = elements.Append();
        element.Add(kDataType).Add(dataType, *sub->value, true);
        if (sub->payloadType != 0)
            element.Add(kElementPayloadType, sub->payloadType);
    }
}

void MSCap::SetPayloadType(int type, const char* text) {
    payloadType = type;
    payloadText = text != nullptr ? text : "";
    payloadValue = 0;
}

void MSCap::SetPayloadType(int type, int number) {
    payloadType = type;
    payloadValue = number;
    payloadText.clear();
}

bool MSCap::operator==(const MSCap& other) const { return codec == other.codec && frames == other.frames; }
