#pragma once
// Q931Message: one Q.931 message (protocol discriminator, call reference,
// message type, information elements) as an Asn value of "Q931-Message"
// whose children are its information elements, each tagged
// (codeset << 8) | identifier and holding the element's contents. It is the
// frame of the H.225.0 call-signalling message (H323Message derives from it)
// and the message of the ISDN call control, with builders for the messages
// both send and the checks the ISDN side makes of what it receives.
//
// A message belongs to the thread that builds or decodes it (the
// call-control thread, or the ISDN access's thread); it owns its elements.
// The codeset state lives only during one decoding.

#include "h323/Asn.h"
#include "h323/CallMessage.h"
#include "h323/Q931Cause.h"
#include "kernel/OSConsole.h"

#include <cstdint>
#include <string>

class BearerCapability;
class OSBuf;
struct _SYSTEMTIME;

class Q931Message : public Asn, public CallMessage {
public:
    enum Type : int {
        Escape = 0,
        Alerting = 1,
        CallProceeding = 2,
        Progress = 3,
        Setup = 5,
        Connect = 7,
        SetupAck = 13,
        ConnectAck = 15,
        UserInformation = 32,
        SuspendRej = 33,
        ResumeRej = 34,
        Hold = 36,
        Suspend = 37,
        Resume = 38,
        HoldAck = 40,
        SuspendAck = 45,
        ResumeAck = 46,
        HoldRej = 48,
        Retrieve = 49,
        RetrieveAck = 51,
        RetrieveRej = 55,
        Disconnect = 69,
        Restart = 70,
        Release = 77,
        RestartAck = 78,
        ReleaseComp = 90,
        Segment = 96,
        Facility = 98,
        Notify = 110,
        StatusEnquiry = 117,
        Congestion = 121,
        Information = 123,
        Status = 125,
        NoType = 255,  // not built or decoded yet
    };

    // Every device type but the basic-rate interface uses the two-octet call
    // reference; the primary-rate interface also the three-octet channel
    // identification, H.225.0 also the seconds of the date and time.
    enum DeviceType : int32_t {
        BasicRate = 0,
        PrimaryRate = 1,
        H225 = 2,
    };

    // Type of number, bits 5 to 7 of octet 3 of a party number; the
    // numbering plan is always unknown.
    enum NumberType : int {
        UnknownNumber = 0,
        InternationalNumber = 1,
        NationalNumber = 2,
        NetworkSpecificNumber = 3,
        SubscriberNumber = 4,
        AbbreviatedNumber = 6,
    };

    // Element tags of codeset 0.
    enum Element : int {
        SegmentedMessageIE = 0x00,
        BearerCapabilityIE = 0x04,
        CauseIE = 0x08,
        CallIdentityIE = 0x10,
        CallStateIE = 0x14,
        ChannelIdentificationIE = 0x18,
        FacilityIE = 0x1C,
        ProgressIndicatorIE = 0x1E,
        NotificationIndicatorIE = 0x27,
        DisplayIE = 0x28,
        DateTimeIE = 0x29,
        KeypadFacilityIE = 0x2C,
        SignalIE = 0x34,
        ConnectedNumberIE = 0x4C,
        CallingPartyNumberIE = 0x6C,
        CalledPartyNumberIE = 0x70,
        RedirectingNumberIE = 0x74,
        RestartIndicatorIE = 0x79,
        UserUserIE = 0x7E,
        ShiftIE = 0x90,
        MoreDataIE = 0xA0,
        SendingCompleteIE = 0xA1,
        CongestionLevelIE = 0xB0,
        RepeatIndicatorIE = 0xD0,
    };

    static constexpr unsigned char kDiscriminator = 0x08;
    static constexpr int32_t kDummyCallRef = -1;
    static constexpr int32_t kCallRefFlag = 0x8000;
    // What one decoding takes of a message; the rest is dropped with a log line.
    static constexpr int kMaxElements = 101;
    static constexpr int kMaxCallRefLength = 4;
    static constexpr int kMaxPartyDigits = 20;
    static constexpr int kMaxInformationDigits = 32;

    Q931Message(Type type, DeviceType deviceType);
    ~Q931Message() override;
    static Q931Message* Alloc(DeviceType deviceType);
    void Free() override;
    // The text of the last coding failure, null when there was none.
    const char* GetLastError() const { return lastError.empty() ? nullptr : lastError.c_str(); }

    // The header line, then one line per element in the order held.
    void Print(int indent) override;

    // Pushes one element in front of the buffer: a tag of the 0xA0 group as
    // one octet, another tag with bit 7 set as the identifier OR its content,
    // otherwise identifier, one length octet, contents. False (nothing
    // pushed, lastError set) for contents beyond 255 octets or a buffer
    // without room for the element.
    virtual bool EncodeIE(Asn& ie, OSBuf* buf);
    // Reads the element at p, which has length octets left, and adds it:
    // the octets it took, or 0 when the element runs past the end (nothing
    // is added). A shift element changes the codeset of what follows.
    virtual int DecodeIE(const unsigned char* p, int length);
    // Encodes the message in front of the buffer's contents: the buffer's
    // length, or -1 (the buffer as it was, lastError set) when an element is
    // refused or the buffer has no room.
    virtual int SysToNet(OSBuf* buf);
    // Decodes the buffer's contents into this message: 0, or -1 for a buffer
    // that is not a Q.931 message (the message then has no elements). An
    // element cut short by the end of the buffer ends the decoding.
    virtual int NetToSys(OSBuf* buf);
    // The same over bytes.
    int Decode(const unsigned char* bytes, int length);

    // ---- element builders: each adds one child
    void AddCause(const Q931Cause& cause);
    void AddProgressIndicator(int location, int description);
    void AddDateTime(const _SYSTEMTIME* time);
    void AddFacility(const unsigned char* octets, int length);
    void AddChannelIdentification(int channel, bool exclusive);
    void AddChannelIdentification(int count, const unsigned char* channels, bool exclusive);

    // ---- message builders: each sets callRef and type, then adds elements;
    // a display that is neither null nor empty adds a Display element, a
    // channel other than 0 an exclusive channel identification.
    void BuildAlerting(int32_t callRef, const char* display, int channel);
    void BuildCallProceeding(int32_t callRef, const char* display, int channel);
    void BuildProgress(int32_t callRef, const char* display);
    // The bearer capability's element is attached as it is made, no copy.
    void BuildSetup(int32_t callRef, const BearerCapability* bearer, int callingType, const char* callingNumber,
                    int presentation, int calledType, const char* calledNumber, const char* display, int channel);
    void BuildConnect(int32_t callRef, const char* display, int channel);
    void BuildSetupAck(int32_t callRef, const char* display, int channel);
    void BuildConnectAck(int32_t callRef, const char* display, int channel);
    void BuildDisconnect(int32_t callRef, const Q931Cause& cause);
    void BuildRestart(int restartClass, int channel, const char* display);
    void BuildRelease(int32_t callRef);
    void BuildRelease(int32_t callRef, const Q931Cause& cause);
    void BuildRestartAck(int restartClass, int channel, bool exclusive, const char* display);
    void BuildReleaseComp(int32_t callRef);
    void BuildReleaseComp(int32_t callRef, const Q931Cause& cause);
    void BuildFacility(int32_t callRef, const unsigned char* octets, int length);
    void BuildStatusEnquiry(int32_t callRef, const char* display);
    void BuildInformation(int32_t callRef, const char* digits);
    void BuildStatus(int32_t callRef, const Q931Cause& cause, int callState, const char* display);

    // ---- readers
    // The n-th Cause element; Q931Cause(0, 0) when there is none.
    Q931Cause GetCause(int n = 0) const;
    // The type's name, "???" when unknown.
    const char* GetTypeStr() const;
    static const char* GetTypeStr(int type);
    // The element's name, null when it is not a known element.
    static const char* GetElementStr(int tag);
    bool Valid() const;

    // ---- checks of a received message (ISDN call control)
    // True when a mandatory element of the type is absent. A Disconnect or
    // Release Complete without cause gets the default cause (user, 31).
    bool MandatoryElementMissing();
    // True when a mandatory element's contents are bad. A badly formed cause
    // of a Disconnect or Release Complete is replaced by the default.
    bool MandatoryElementError();
    // True when an unknown element's identifier says comprehension required.
    bool UnknownElementComprehensionRequired() const;

    int32_t callRef = 0;      // kDummyCallRef, or bits 0 to 14 the value and bit 15 the flag
    int type;                 // the message type, NoType until built or decoded
    DeviceType deviceType;
    int lockedCodeset = 0;
    int activeCodeset = 0;

protected:
    void SetLastError(const char* fmt, ...) OS_PRINTF(2, 3);
    // Pushes count bytes in front of the buffer when it has room for them
    // (and its length stays within 16 bits); false, nothing pushed, otherwise.
    static bool PushFront(OSBuf* buf, const unsigned char* bytes, int count);

private:
    void StartBuild(int32_t ref, Type messageType);
    void AddDisplay(const char* display);
    void AddChannel(int channel);
    void AddNumber(int tag, int numberType, int presentation, bool withPresentation, const char* digits,
                   int maxDigits);
    bool EncodeCallRef(OSBuf* buf);
    void RemoveElements();
    void SetDefaultCause();

    std::string lastError;
};
