#pragma once
// H323Message: one H.225.0 call-signalling message: a Q.931 message whose
// User-user element carries the PER-coded H323-UserInformation (H.225.0
// version 6), with builders for every message the station sends, the
// fast-start and tunnelled-H.245 elements, the H.450 supplementary-service
// PDUs that ride in it, and the release reason. The H.323 call builds and
// reads these; the SIP call builds them too, so that the call record sees
// one message form for both protocols.
//
// A message lives on the call-control thread. It owns its user information
// (ui, with body pointing into it) and its service PDUs; whoever consumes it
// last frees it. endpointInfo is written once, at stack start-up, before any
// message is built.
//
// Traces never show what a login code could be carried in: the User-user
// element's bytes, the service PDUs' login arguments, or a user information
// that failed to decode.

#include "h323/H323Reason.h"
#include "h323/Q931Message.h"
#include "h323/tables/H225_module.h"
#include "kernel/OSLink.h"

#include <cstdint>
#include <string>

class BearerCapability;
class H323Call;
class H450Service;
class OSBuf;

class H323Message : public Q931Message {
public:
    // The alternatives of h323-message-body.
    enum BodyChoice : int {
        setupBody = H225::H323_UU_PDU_h323_message_body::setup,
        callProceedingBody = H225::H323_UU_PDU_h323_message_body::callProceeding,
        connectBody = H225::H323_UU_PDU_h323_message_body::connect,
        alertingBody = H225::H323_UU_PDU_h323_message_body::alerting,
        informationBody = H225::H323_UU_PDU_h323_message_body::information,
        releaseCompleteBody = H225::H323_UU_PDU_h323_message_body::releaseComplete,
        facilityBody = H225::H323_UU_PDU_h323_message_body::facility,
        progressBody = H225::H323_UU_PDU_h323_message_body::progress,
        emptyBody = H225::H323_UU_PDU_h323_message_body::empty,
        statusBody = H225::H323_UU_PDU_h323_message_body::status,
        statusInquiryBody = H225::H323_UU_PDU_h323_message_body::statusInquiry,
        setupAcknowledgeBody = H225::H323_UU_PDU_h323_message_body::setupAcknowledge,
        notifyBody = H225::H323_UU_PDU_h323_message_body::notify,
    };

    enum ConferenceGoal : int {
        create = H225::Setup_UUIE_conferenceGoal::create,
        join = H225::Setup_UUIE_conferenceGoal::join,
        invite = H225::Setup_UUIE_conferenceGoal::invite,
        capabilityNegotiation = H225::Setup_UUIE_conferenceGoal::capability_negotiation,
        callIndependentSupplementaryService = H225::Setup_UUIE_conferenceGoal::callIndependentSupplementaryService,
    };

    enum PresentationIndicator : int {
        presentationAllowed = H225::PresentationIndicator::presentationAllowed,
        presentationRestricted = H225::PresentationIndicator::presentationRestricted,
        addressNotAvailable = H225::PresentationIndicator::addressNotAvailable,
    };

    enum FacilityReason : int {
        routeCallToGatekeeper = H225::FacilityReason::routeCallToGatekeeper,
        callForwarded = H225::FacilityReason::callForwarded,
        routeCallToMC = H225::FacilityReason::routeCallToMC,
        undefinedReason = H225::FacilityReason::undefinedReason,
        conferenceListChoice = H225::FacilityReason::conferenceListChoice,
        startH245 = H225::FacilityReason::startH245,
        noH245 = H225::FacilityReason::noH245,
        newTokens = H225::FacilityReason::newTokens,
        featureSetUpdate = H225::FacilityReason::featureSetUpdate,
        forwardedElements = H225::FacilityReason::forwardedElements,
        transportedInformation = H225::FacilityReason::transportedInformation,
    };

    // How this endpoint describes itself in every EndpointType it sends.
    struct EndpointInfo {
        enum Kind : unsigned {
            kGatekeeper = 1,
            kGateway = 2,
            kMCU = 4,
            kMC = 8,
        };
        std::string productId = "Zentravox H.323 Dll";
        std::string versionId = "1.0";
        unsigned kind = 0;
    };

    static EndpointInfo endpointInfo;

    static constexpr const char* kProtocolIdentifier = "0.0.8.2250.0.6";
    // The User-user element's protocol discriminator of H.225.0.
    static constexpr unsigned char kUserUserDiscriminator = 5;
    // The scratch area the user information is encoded into, discriminator
    // included, and the area of each service PDU.
    static constexpr int kUserUserSize = 4096;
    static constexpr int kServiceSize = 4096;
    // What the aliases and the Display element can carry.
    static constexpr int kMaxH323IdLength = 256;
    static constexpr int kMaxDigits = 128;
    static constexpr int kMaxDisplayLength = 255;
    static constexpr int kGuidSize = 16;

    explicit H323Message(Type type);
    ~H323Message() override;
    H323Message(const H323Message&) = delete;
    H323Message& operator=(const H323Message&) = delete;
    // Type NoType for a message about to be decoded.
    static H323Message* Alloc(Type type);
    void Free() override;

    // The Q.931 part, then the user information at the same indentation.
    void Print(int indent) override;
    // The User-user element goes out with a two-octet length.
    bool EncodeIE(Asn& ie, OSBuf* buf) override;
    int DecodeIE(const unsigned char* p, int length) override;
    // Encodes the service PDUs and the user information into a User-user
    // element, then the Q.931 frame in front of the buffer's contents: the
    // buffer's length, or a negative result (the buffer as it was, lastError
    // set) when the user information does not encode or the frame is refused.
    int SysToNet(OSBuf* buf) override;
    // Decodes the Q.931 frame and, when its User-user element carries
    // H.225.0, the user information and its service PDUs: 0, -1 for a
    // buffer that is not Q.931, or the negative PER result (the message then
    // has no user information).
    int NetToSys(OSBuf* buf) override;

    Asn& GetUI() const { return ui != nullptr ? *ui : AsnSentinel; }
    Asn& Body() const { return body != nullptr ? *body : AsnSentinel; }

    // Makes a new user information (freeing an earlier one) with
    // h245Tunneling set to the flag and alternative bodyChoice of
    // h323-message-body selected; returns that alternative's value, the
    // null value for a choice that does not exist.
    Asn& BuildMessage(int bodyChoice, bool h245Tunneling);

    // ---- message builders: each builds the Q.931 message of the same type
    // with callRef, then the user information, and returns the body. A
    // callId or conferenceId is a 16-byte GUID; a null callId leaves the
    // callIdentifier out, a null conferenceId sends 16 zero bytes. Digits
    // outside the alias alphabet (the ten digits, "#", "*", ",", after an
    // optional leading "+") or longer than an alias holds make BuildSetup
    // refuse: it builds nothing, sets lastError and returns the null value.
    // h323-IDs are cut to 256 characters and displays to 255 octets.
    // remoteIp and localIp are IPv4 addresses in host order.
    Asn& BuildSetup(bool h245Tunneling, int32_t callRef, const BearerCapability& bearer, unsigned long remoteIp,
                    unsigned short remotePort, unsigned long localIp, unsigned short localPort,
                    const unsigned char* conferenceId, ConferenceGoal goal, const unsigned char* callId,
                    const wchar_t* callingH323Id, const char* callingDigits, int presentation,
                    const wchar_t* calledH323Id, const char* calledDigits, const wchar_t* remoteExtension);
    // The same with the rest taken from the call: its tunnelling offer,
    // call reference, bearer capability, identities and conference goal;
    // its connection's remote address and port; the local interface
    // address towards that remote and the connection's local port, or the
    // call's NAT address and port when its NAT mode says so.
    Asn& BuildSetup(H323Call* call, const wchar_t* callingH323Id, const char* callingDigits, int presentation,
                    const wchar_t* calledH323Id, const char* calledDigits, const wchar_t* remoteExtension);
    Asn& BuildSetupAck(bool h245Tunneling, int32_t callRef, const unsigned char* callId);
    Asn& BuildCallProceeding(bool h245Tunneling, int32_t callRef, const unsigned char* callId);
    Asn& BuildAlerting(bool h245Tunneling, int32_t callRef, const unsigned char* callId);
    // The display goes into a Display element, narrowed to bytes.
    Asn& BuildConnect(bool h245Tunneling, int32_t callRef, const unsigned char* callId,
                      const unsigned char* conferenceId, const wchar_t* display);
    Asn& BuildReleaseComp(bool h245Tunneling, int32_t callRef, const unsigned char* callId);
    Asn& BuildInformation(bool h245Tunneling, int32_t callRef, const unsigned char* callId, const char* digits);
    // Without a callId the body is the empty alternative and h245Tunneling
    // is true whatever was passed.
    Asn& BuildFacility(bool h245Tunneling, int32_t callRef, const unsigned char* callId, FacilityReason reason);
    Asn& BuildProgress(bool h245Tunneling, int32_t callRef, const unsigned char* callId, const char* display);

    // ---- shared elements: each returns a new value the caller owns
    static Asn* BuildEndpointType();
    static Asn* BuildVendorIdentifier();
    static Asn* BuildNonStandardParameter(int country, int extension, int manufacturer, const unsigned char* data,
                                          int length);
    static Asn* BuildGatekeeperInfo();
    static Asn* BuildGatewayInfo();
    static Asn* BuildMcuInfo();
    static Asn* BuildTerminalInfo();
    // Selects ipAddress in a TransportAddress and sets it; address in host order.
    static void AddIPAddr(Asn& transportAddress, unsigned long address, unsigned short port);

    // ---- fast start and tunnelling
    // The fastStart component of a body alternative, -1 when it has none here.
    static int FastStartTag(int bodyChoice);
    // Appends one encoded fast-start element to the body's fastStart list:
    // false (nothing changes) for a body without one.
    bool AddFastStart(const unsigned char* bytes, int length);
    // The fastStart list, or the null value.
    Asn& GetFastStart() const;
    // Appends one encoded H.245 message to h245Control; false without user information.
    bool AddH245Control(const unsigned char* bytes, int length);
    // On a Connect only, sets its h245Address; true in every case.
    bool AddH245Address(unsigned long address, unsigned short port);
    // The message takes the PDU and sends it with itself.
    void AddH450(H450Service& service);

    // ---- release reason
    // On a Release Complete a reason of 1000 or more becomes the body's
    // reason (nonStandardReason carrying the buffer's bytes); on every
    // message the reason's cause and stored location become a Cause
    // element. The buffer, when given, is released.
    void AddReason(const H323Reason& reason, OSBuf* nonStandardData);
    // The body's reason of a Release Complete, otherwise the first Cause
    // element (cause 0 when there is none).
    H323Reason GetReason() const;

    OSIndirectList services{1};  // owns its H450Service PDUs, in order

private:
    // Frees the user information and forgets the body.
    void DropUI();
    // BuildMessage with the protocol identifier and, with a callId, the
    // body's callIdentifier.
    Asn& StartBody(int bodyChoice, bool h245Tunneling, const unsigned char* callId);
    // destinationInfo, multipleCalls and maintainConnection, where the body has them.
    void AddCallFields(Asn& uuie, int bodyChoice);
    void EncodeServices();
    // Adds the User-user element: the PER result, negative on failure.
    int EncodeUserInformation();
    void DecodeServices();
    void PrintServices(int indent) const;

    Asn* ui = nullptr;
    Asn* body = nullptr;
};
