#pragma once
// MSCap: one media capability, shared by the H.323 stack, the SIP stack, the
// media engine and the call record. It is held twice: as a few decoded
// fields (codec, frames, payload type, data identifier) and as the H.245
// value that describes it (an AudioCapability, VideoCapability,
// DataApplicationCapability, UserInputCapability,
// AudioTelephonyEventCapability, NonStandardParameter or
// MultiplePayloadStream). Kinds are the alternatives of the H.245
// Capability CHOICE, codecs those of AudioCapability, for SIP as well.
//
// A capability belongs to the thread of the call that made it (the
// call-control thread) and is exchanged by copy; it owns its texts, its
// value and its sub-capabilities.

#include "h323/tables/H245_module.h"
#include "kernel/OSLink.h"

#include <string>

class Asn;

class MSCap : public OSListObj {
public:
    // Capability kinds: the alternatives of the H.245 Capability.
    static constexpr int kNonStandard = H245::Capability::nonStandard;
    static constexpr int kReceiveVideo = H245::Capability::receiveVideoCapability;
    static constexpr int kTransmitVideo = H245::Capability::transmitVideoCapability;
    static constexpr int kReceiveAndTransmitVideo = H245::Capability::receiveAndTransmitVideoCapability;
    static constexpr int kReceiveAudio = H245::Capability::receiveAudioCapability;
    static constexpr int kTransmitAudio = H245::Capability::transmitAudioCapability;
    static constexpr int kReceiveAndTransmitAudio = H245::Capability::receiveAndTransmitAudioCapability;
    static constexpr int kReceiveData = H245::Capability::receiveDataApplicationCapability;
    static constexpr int kTransmitData = H245::Capability::transmitDataApplicationCapability;
    static constexpr int kReceiveAndTransmitData = H245::Capability::receiveAndTransmitDataApplicationCapability;
    static constexpr int kReceiveUserInput = H245::Capability::receiveUserInputCapability;
    static constexpr int kTelephoneEvent = H245::Capability::receiveRTPAudioTelephonyEventCapability;
    static constexpr int kMultiplePayload = H245::Capability::multiplePayloadStreamCapability;

    // Audio codecs: the alternatives of AudioCapability.
    static constexpr int kG711Alaw64k = H245::AudioCapability::g711Alaw64k;
    static constexpr int kG711Alaw56k = H245::AudioCapability::g711Alaw56k;
    static constexpr int kG711Ulaw64k = H245::AudioCapability::g711Ulaw64k;
    static constexpr int kG711Ulaw56k = H245::AudioCapability::g711Ulaw56k;
    static constexpr int kG722_64k = H245::AudioCapability::g722_64k;
    static constexpr int kG722_56k = H245::AudioCapability::g722_56k;
    static constexpr int kG722_48k = H245::AudioCapability::g722_48k;
    static constexpr int kG7231 = H245::AudioCapability::g7231;
    static constexpr int kG728 = H245::AudioCapability::g728;
    static constexpr int kG729 = H245::AudioCapability::g729;
    static constexpr int kG729AnnexA = H245::AudioCapability::g729AnnexA;
    static constexpr int kG729wAnnexB = H245::AudioCapability::g729wAnnexB;
    static constexpr int kG729AnnexAwAnnexB = H245::AudioCapability::g729AnnexAwAnnexB;

    // Video alternatives: those of VideoCapability.
    static constexpr int kH261 = H245::VideoCapability::h261VideoCapability;
    static constexpr int kH263 = H245::VideoCapability::h263VideoCapability;

    // User-input alternatives: those of UserInputCapability.
    static constexpr int kBasicString = H245::UserInputCapability::basicString;
    static constexpr int kDtmf = H245::UserInputCapability::dtmf;

    MSCap();
    // Kinds 1 to 3: StdVideo(a, b); 4 to 6: StdAudio(a, b); 15: StdInput(a);
    // 22: telephone events on payload type a with an empty event list; 25:
    // an empty multiple-payload capability. Each keeps the given kind; any
    // other kind leaves the capability unset.
    MSCap(int kind, int a, int b = 0, int = 0, int = 0, int = 0);
    // Kind 22 only: telephone events on a dynamic payload type, the events as text ("0-15").
    MSCap(int kind, int payloadType, const char* events, int = 0, int = 0, int = 0);
    // Kind 0 only: NonStandard.
    MSCap(int kind, int country, int extension, int manufacturer, const unsigned char* data, int length);
    // Kinds 7 to 9 only: GenericData.
    MSCap(int kind, const char* identifier, const unsigned char* data, int length, int maxBitRate);
    // SetCapability.
    MSCap(int kind, const Asn& capability);
    MSCap(const MSCap& other);
    MSCap& operator=(const MSCap& other);
    ~MSCap() override;

    // ---- builders: each first returns the capability to the unset state
    void StdAudio(int codec, int frames);
    void StdVideo(int tag, int maxBitRate);
    void StdInput(int alternative);
    void StdData();
    // An H.221 non-standard parameter with length bytes of data.
    void NonStandard(int country, int extension, int manufacturer, const unsigned char* data, int length);
    // A generic data capability of the identifier, maxBitRate in bit/s;
    // the data (length bytes, which may be binary) goes where the
    // identifier's application wants it.
    void GenericData(const char* identifier, const unsigned char* data, int length, int maxBitRate);
    // A copy of a received capability of the kind, with the fields read
    // from it. Always true.
    bool SetCapability(const Asn& capability, int kind);
    // The value of a multiple-payload capability, made from its sub-capabilities.
    void BuildMultiplePayloads();
    void SetPayloadType(int type, const char* text);
    void SetPayloadType(int type, int value);
    void UnSet();
    // Appends a sub-capability of a multiple-payload capability; ownership passes.
    void AddSubCap(MSCap* cap);

    // ---- queries
    // Equal codec and equal frames.
    bool operator==(const MSCap& other) const;
    bool IsSet() const { return codec != -1 || videoTag != -1 || kind != -1; }
    bool IsNotSet() const { return !IsSet(); }
    int SubCapCount() const { return static_cast<int>(subCaps.count); }
    MSCap* SubCap(int n) const;

    int entryNumber = 0;    // its number in a received capability table, 0 when none
    int codec = -1;
    std::string dataId;     // the standard identifier of a generic data capability, empty when none
    int frames = 0;
    bool silenceSuppression = false;
    int payloadType = 0;    // 0 when none
    int payloadValue = 0;   // a capability has a payload value or a payload text
    std::string payloadText;
    int videoTag = -1;
    int kind = -1;
    Asn* value = nullptr;
    OSIndirectList subCaps{1};  // owns its capabilities

private:
    void TelephoneEvent(int type, const char* events);
    void SetValue(Asn* newValue);
    void CopyFrom(const MSCap& other);
};
