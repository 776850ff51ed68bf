/*
 * Keeps a capability's decoded fields and its H.245 value in step. The builders start from UnSet
 * and write both from their arguments, while SetCapability clones a received value and reads the
 * fields back out of it. SetValue is the one place that replaces the owned value and frees the old
 * one. Sub-capabilities are the exception to the pairing: AddSubCap leaves the value alone, so
 * BuildMultiplePayloads has to run after the last one is added.
 */
#include "h323/MSCap.h"

#include "h323/Asn.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSConsole.h"

#include <cstring>

namespace {

// The H.245 types a capability's value is made of.
using G7231 = H245::AudioCapability_g7231;
using H261 = H245::H261VideoCapability;
using H263 = H245::H263VideoCapability;
using NonStandardParameter = H245::NonStandardParameter;
using H221NonStandard = H245::NonStandardIdentifier_h221NonStandard;
using DataApplication = H245::DataApplicationCapability;
using Application = H245::DataApplicationCapability_application;
using GenericCapability = H245::GenericCapability;
using GenericParameter = H245::GenericParameter;
using DataType = H245::DataType;
using Element = H245::MultiplePayloadStreamElement;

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

// G.723.1 has a default frame count too, but its alternative is a structure with a
// silence-suppression flag, not a bare number, so it is handled separately.
bool CountsFrames(int codec) { return codec != MSCap::kG7231 && DefaultFrames(codec) != 0; }

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// ---- construction -----------------------------------------------------------

MSCap::MSCap() = default;

// The video and audio builders set the receive-and-transmit kind, so the requested kind is written
// after them; set earlier, it would be wiped by their UnSet. A multiple-payload capability gets
// only its kind here and has no value until BuildMultiplePayloads.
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
    // GenericData leaves kind at -1, so it has to be set here, after the call.
    kind = kindOf;
}

MSCap::MSCap(int kindOf, const Asn& capability) { SetCapability(capability, kindOf); }

// CopyFrom frees the old value, which works here because the member initialisers have already made
// it null.
MSCap::MSCap(const MSCap& other) : OSListObj() { CopyFrom(other); }

MSCap& MSCap::operator=(const MSCap& other) {
    // Copying onto itself would flush subCaps before the loop in CopyFrom reads them, and so lose
    // them.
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
    // The value is cloned and the sub-capabilities are copied recursively below, so neither object
    // depends on the other's lifetime.
    SetValue(other.value != nullptr ? other.value->Clone() : nullptr);
    subCaps.Flush();
    // The iterator takes a non-const list, hence the cast; the loop only reads other.
    OSListIterator it(const_cast<OSIndirectList*>(&other.subCaps));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;)
        subCaps.Append(new MSCap(*static_cast<MSCap*>(obj)));
}

// Takes ownership of newValue. It must not be the current value, which is freed before the
// assignment.
void MSCap::SetValue(Asn* newValue) {
    if (value != nullptr)
        value->Free();
    value = newValue;
}

// Frees the value and empties the sub-capabilities, so pointers taken earlier from value or SubCap
// must not be used afterwards.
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

// Only a negative index is caught here; one past the end is left to the list's operator.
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
    // A count of 0 asks for the codec's default: G.711 gets 30 and G.729 gets 3, while an explicit
    // 20 stays 20.
    frames = framesOf != 0 ? framesOf : DefaultFrames(codecOf);
    silenceSuppression = false;
    SetValue(Asn::Alloc(H245_module, H245_AudioCapability));
    // The field and the value get the same frame count. A codec outside both branches leaves the
    // AudioCapability with no alternative chosen.
    if (codec == kG7231) {
        Asn& g7231 = value->Add(kG7231);
        g7231.Add(G7231::maxAl_sduAudioFrames, frames);
        g7231.Add(G7231::silenceSuppression, false);
    } else if (CountsFrames(codec)) {
        value->Add(codec, frames);
    }
}

// maxBitRate is stored unscaled, unlike in GenericData, so callers pass it in the H.245 unit of
// 100 bit/s. A tag other than H.263 or H.261 sets videoTag but adds no alternative to the value.
void MSCap::StdVideo(int tag, int maxBitRate) {
    UnSet();
    kind = kReceiveAndTransmitVideo;
    videoTag = tag;
    SetValue(Asn::Alloc(H245_module, H245_VideoCapability));
    if (tag == kH263) {
        Asn& h263 = value->Add(kH263);
        h263.Add(H263::sqcifMPI, 1);
        h263.Add(H263::qcifMPI, 1);
        h263.Add(H263::cifMPI, 1);
        h263.Add(H263::maxBitRate, maxBitRate);
        h263.Add(H263::unrestrictedVector, false);
        h263.Add(H263::arithmeticCoding, false);
        h263.Add(H263::advancedPrediction, false);
        h263.Add(H263::pbFrames, false);
        h263.Add(H263::temporalSpatialTradeOffCapability, false);
        h263.Add(H263::hrd_B, 0);
        h263.Add(H263::bppMaxKb, 0);
        h263.Add(H263::errorCompensation, false);
    } else if (tag == kH261) {
        Asn& h261 = value->Add(kH261);
        h261.Add(H261::qcifMPI, 1);
        h261.Add(H261::cifMPI, 1);
        h261.Add(H261::temporalSpatialTradeOffCapability, false);
        h261.Add(H261::maxBitRate, maxBitRate);
        h261.Add(H261::stillImageTransmission, false);
        h261.Add(H261::videoBadMBsCap, false);
    }
}

void MSCap::StdInput(int alternative) {
    UnSet();
    kind = kReceiveUserInput;
    SetValue(Asn::Alloc(H245_module, H245_UserInputCapability));
    value->Add(alternative);
}

void MSCap::StdData() { UnSet(); }

// The payload type is written only into the value; the payloadType field stays 0 after UnSet.
void MSCap::TelephoneEvent(int type, const char* events) {
    UnSet();
    kind = kTelephoneEvent;
    SetValue(Asn::Alloc(H245_module, H245_AudioTelephonyEventCapability));
    value->Add(H245::AudioTelephonyEventCapability::dynamicRTPPayloadType, type);
    value->Add(H245::AudioTelephonyEventCapability::audioTelephoneEvent, events != nullptr ? events : "");
}

void MSCap::NonStandard(int country, int extension, int manufacturer, const unsigned char* data, int length) {
    UnSet();
    kind = kNonStandard;
    SetValue(Asn::Alloc(H245_module, H245_NonStandardParameter));
    Asn& identifier = value->Add(NonStandardParameter::nonStandardIdentifier);
    Asn& h221 = identifier.Add(H245::NonStandardIdentifier::h221NonStandard);
    h221.Add(H221NonStandard::t35CountryCode, country);
    h221.Add(H221NonStandard::t35Extension, extension);
    h221.Add(H221NonStandard::manufacturerCode, manufacturer);
    // Null data or a negative length is stored as zero bytes.
    value->Add(NonStandardParameter::data, data, data != nullptr && length > 0 ? length : 0);
}

void MSCap::GenericData(const char* identifier, const unsigned char* data, int length, int maxBitRate) {
    UnSet();
    const char* id = identifier != nullptr ? identifier : "";
    dataId = id;
    SetValue(Asn::Alloc(H245_module, H245_DataApplicationCapability));
    Asn& generic = value->Add(DataApplication::application).Add(Application::genericDataCapability);
    // The H.245 field counts in units of 100 bit/s and the division rounds down: 64000 becomes
    // 640, 14450 becomes 144.
    value->Add(DataApplication::maxBitRate, maxBitRate / 100);
    generic.Add(GenericCapability::capabilityIdentifier).Add(H245::CapabilityIdentifier::standard, id);
    // Null data adds no parameters at all, whereas a non-null pointer with length 0 still adds an
    // empty one for the identifiers below.
    if (data == nullptr)
        return;
    int count = length > 0 ? length : 0;
    if (StartsWith(id, "0.0.22.0")) {
        generic.Add(GenericCapability::nonCollapsingRaw, data, count);
    } else if (std::strcmp(id, "0.0.22.1") == 0) {
        Asn& parameters = generic.Add(GenericCapability::nonCollapsing);
        Asn& text = parameters.Append();
        text.Add(GenericParameter::parameterIdentifier).Add(H245::ParameterIdentifier::standard, 0);
        text.Add(GenericParameter::parameterValue).Add(H245::ParameterValue::octetString, data, count);
        // Parameter 1 is a bare flag that accompanies non-empty text: five bytes of data give
        // parameters 0 and 1, no bytes give only an empty parameter 0.
        if (count != 0) {
            Asn& flag = parameters.Append();
            flag.Add(GenericParameter::parameterIdentifier).Add(H245::ParameterIdentifier::standard, 1);
            flag.Add(GenericParameter::parameterValue).Add(H245::ParameterValue::logical);
        }
    }
}

// The argument must not be this object's own value, because UnSet frees that before the clone is
// made. Kinds without a branch below, such as user input, keep just the kind and the clone.
bool MSCap::SetCapability(const Asn& capability, int kindOf) {
    UnSet();
    kind = kindOf;
    SetValue(capability.IsNull() ? nullptr : capability.Clone());
    if (kindOf >= kReceiveVideo && kindOf <= kReceiveAndTransmitVideo) {
        videoTag = capability.Choice();
    } else if (kindOf >= kReceiveAudio && kindOf <= kReceiveAndTransmitAudio) {
        codec = capability.Choice();
        if (codec == kG7231) {
            frames = capability.Get(kG7231).Get(G7231::maxAl_sduAudioFrames).Number();
            silenceSuppression = capability.Get(kG7231).Get(G7231::silenceSuppression).Flag();
        } else if (CountsFrames(codec)) {
            frames = capability.Get(codec).Number();
        }
    } else if (kindOf >= kReceiveData && kindOf <= kReceiveAndTransmitData) {
        const Asn& application = capability.Get(DataApplication::application);
        const Asn& generic = application.Get(Application::genericDataCapability);
        const Asn& identifier = generic.Get(GenericCapability::capabilityIdentifier);
        const Asn& standard = identifier.Get(H245::CapabilityIdentifier::standard);
        // The identifier is taken only if both choices really are the generic, standard ones;
        // otherwise dataId stays empty.
        if (application.Choice() == Application::genericDataCapability &&
            identifier.Choice() == H245::CapabilityIdentifier::standard && standard.Text() != nullptr) {
            dataId = standard.Text();
            if (Console != nullptr)
                Console->Print("MSCap::SetCapability - Generic Data Capability Identifier '%s'", dataId.c_str());
        }
    } else if (kindOf == kMultiplePayload) {
        const Asn& elements = capability.Get(H245::MultiplePayloadStream::elements);
        // The list has no count here; the first null element ends it.
        for (unsigned i = 0; !elements.Get(i).IsNull(); ++i) {
            const Asn& element = elements.Get(i);
            const Asn& dataType = element.Get(Element::dataType);
            int subKind;
            switch (dataType.Choice()) {
            case DataType::videoData: subKind = kReceiveVideo; break;
            case DataType::audioData: subKind = kReceiveAudio; break;
            case DataType::data: subKind = kReceiveData; break;
            case DataType::multiplePayloadStream: subKind = kMultiplePayload; break;
            // Inside the switch this continues the for loop, so an element of another data type is
            // skipped and the next one read.
            default: continue;
            }
            // The constructor calls SetCapability again, so a nested multiple-payload stream is
            // unpacked recursively.
            auto* sub = new MSCap(subKind, dataType.Get(dataType.Choice()));
            sub->payloadType = element.Get(Element::payloadType).Number();
            subCaps.Append(sub);
        }
    }
    return true;
}

// Rebuilds the value from subCaps and drops the previous one; kind and the other fields stay.
void MSCap::BuildMultiplePayloads() {
    SetValue(Asn::Alloc(H245_module, H245_MultiplePayloadStream));
    Asn& elements = value->Add(H245::MultiplePayloadStream::elements);
    OSListIterator it(&subCaps);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* sub = static_cast<MSCap*>(obj);
        // The data type is derived from the decoded fields, not from kind. A sub-capability with
        // none of the three set, such as a telephone event or a nested multiple payload, gives -1
        // and is left out.
        int dataType = sub->codec != -1          ? DataType::audioData
                       : sub->videoTag != -1     ? DataType::videoData
                       : !sub->dataId.empty()    ? DataType::data
                                                 : -1;
        // An element without data type could not be encoded, and with it
        // nothing of the capability set it belongs to.
        if (dataType < 0 || sub->value == nullptr)
            continue;
        Asn& element = elements.Append();
        element.Add(Element::dataType).Add(dataType, *sub->value, true);
        // 0 stands for no payload type, so the optional field is then omitted.
        if (sub->payloadType != 0)
            element.Add(Element::payloadType, sub->payloadType);
    }
}

void MSCap::SetPayloadType(int type, const char* text) {
    payloadType = type;
    payloadText = text != nullptr ? text : "";
    // Number and text exclude each other, so each overload clears what the other one sets.
    payloadValue = 0;
}

void MSCap::SetPayloadType(int type, int number) {
    payloadType = type;
    payloadValue = number;
    payloadText.clear();
}

// Kind, payload type and value play no part, so a received audio capability matches a locally
// built one with the same codec and frame count.
bool MSCap::operator==(const MSCap& other) const { return codec == other.codec && frames == other.frames; }
