#pragma once
// APDU: one remote-operation component of an H.450.1 supplementary-service
// PDU: an invoke, a return result, a return error or a reject. An operation
// is named by a local code (the H.450.2 to H.450.7 operations) or by an
// object identifier (the maker's operations, under the maker's enterprise
// arc, see MakerIdentity). Arguments, results and error parameters travel
// pre-encoded, as buffers the component owns.
//
// A component lives on the call-control thread, in the H450Service that
// carries it or in a call client's queue of received invokes. It owns its
// identifier text, its argument buffer and the SService of a received invoke
// being handled.

#include "h323/tables/H4501_module.h"
#include "kernel/OSLink.h"

#include <cstddef>
#include <cstdint>
#include <string>

class Asn;
class OSBuf;
class SService;

class APDU : public OSListObj {
public:
    // The alternatives of the remote-operations value.
    enum ServiceType : int32_t {
        invoke = H4501::ROS::invoke,
        returnResult = H4501::ROS::returnResult,
        returnError = H4501::ROS::returnError,
        reject = H4501::ROS::reject,
    };

    // Category × 256 + value: the category is the alternative of the
    // reject's problem, the value the number the problem holds.
    static constexpr int32_t kGeneralProblem = H4501::Reject_problem::general * 256;
    static constexpr int32_t kInvokeProblem = H4501::Reject_problem::invoke * 256;
    static constexpr int32_t kResultProblem = H4501::Reject_problem::returnResult * 256;
    static constexpr int32_t kErrorProblem = H4501::Reject_problem::returnError * 256;
    enum Problem : int32_t {
        unrecognizedComponent = kGeneralProblem + 0,
        mistypedComponent = kGeneralProblem + 1,
        badlyStructuredComponent = kGeneralProblem + 2,
        duplicateInvocation = kInvokeProblem + 0,
        unrecognizedOperation = kInvokeProblem + 1,
        mistypedArgument = kInvokeProblem + 2,
        resourceLimitation = kInvokeProblem + 3,
        releaseInProgress = kInvokeProblem + 4,
        unrecognizedLinkedId = kInvokeProblem + 5,
        linkedResponseUnexpected = kInvokeProblem + 6,
        unexpectedLinkedOperation = kInvokeProblem + 7,
        resultUnrecognizedInvocation = kResultProblem + 0,
        resultResponseUnexpected = kResultProblem + 1,
        mistypedResult = kResultProblem + 2,
        errorUnrecognizedInvocation = kErrorProblem + 0,
        errorResponseUnexpected = kErrorProblem + 1,
        unrecognizedError = kErrorProblem + 2,
        unexpectedError = kErrorProblem + 3,
        mistypedParameter = kErrorProblem + 4,
    };

    enum OperationCode : int32_t {
        CallTransferIdentify = 7,  // H.450.2
        CallTransferAbandon = 8,
        CallTransferInitiate = 9,
        CallTransferSetup = 10,
        CallTransferActive = 11,
        CallTransferComplete = 12,
        CallTransferUpdate = 13,
        SubaddressTransfer = 14,
        ActivateDiversionQ = 15,  // H.450.3
        DeactivateDiversionQ = 16,
        InterrogateDiversionQ = 17,
        CheckRestriction = 18,
        CallRerouting = 19,
        DivertingLegInformation1 = 20,
        DivertingLegInformation2 = 21,
        DivertingLegInformation3 = 22,
        CfnrDivertedLegFailed = 23,
        DivertingLegInformation4 = 100,
        MwiActivate = 80,  // H.450.7
        MwiDeactivate = 81,
        MwiInterrogate = 82,
        HoldNotific = 101,  // H.450.4
        RetrieveNotific = 102,
        RemoteHold = 103,
        RemoteRetrieve = 104,
        CpRequest = 106,  // H.450.5
        CpSetup = 107,
        GroupIndicationOn = 108,
        GroupIndicationOff = 109,
        Pickrequ = 110,
        Pickup = 111,
        PickExe = 112,
        CpNotify = 113,
        CpickupNotify = 114,
    };

    enum ErrorCode : int32_t {
        userNotSubscribed = 0,
        rejectedByNetwork = 1,
        rejectedByUser = 2,
        notAvailable = 3,
        insufficientInformation = 5,
        invalidServedUserNumber = 6,
        invalidCallState = 7,
        basicServiceNotProvided = 8,
        notIncomingCall = 9,
        supplementaryServiceInteractionNotAllowed = 10,
        resourceUnavailable = 11,
        callFailure = 25,
        notActivated = 31,
        proceduralError = 43,
        invalidReroutingNumber = 1004,
        unrecognizedCallIdentity = 1005,
        establishmentFailure = 1006,
        unspecified = 1008,
        shortTermRejection = 1010,
        longTermRejection = 1011,
        remoteUserBusyAgain = 1012,
        failureToMatch = 1013,
        invalidMsgCentreId = 1018,
        callPickupIdInvalid = 2000,
        callAlreadyPickedUp = 2001,
        undefined = 2002,
    };

    // The maker's operations: the identifier of each is
    // MakerIdentity::OperationOid(number).
    enum ZvOperation : int {
        zvOutOfOffice = 1,
        zvAccountCoding = 2,
        zvAutoConnectOnInbandSpeech = 3,
        zvRingTune = 4,
        zvPushURL = 5,
        zvConfigurationChanges = 6,
        zvLogin = 7,
        zvAutoRecord = 8,
        zvAutoConference = 9,
        zvWrapUpDone = 10,
        zvHoldMusic = 11,
        zvMessageNotify = 12,
        zvAutoAnswer = 13,
        zvDialRecall = 14,
        zvMute = 15,
        zvCallIdentity = 16,
        zvCallPriority = 17,
        zvAutoListen = 18,
        zvCallClass = 19,
        zvConference = 20,
        zvCallTransparent = 21,
        zvTransferStatus = 22,
        zvMCIDRequest = 23,
        zvForceCallWaiting = 24,
        zvExtendedService = 25,
    };

    // The other vendor whose operations the PBX may relay.
    static constexpr const char* kPeerVendorArc = "1.3.6.1.4.1.6666";

    // An empty component of the type; linkedId -1 means none.
    APDU(ServiceType type, int invokeId, int linkedId);
    // The component an H.450.1 remote-operations value (ROS) holds.
    explicit APDU(const Asn& ros);
    ~APDU() override;
    APDU(const APDU&) = delete;
    APDU& operator=(const APDU&) = delete;

    // The factories; each argument, result or parameter buffer passes to
    // the new component.
    static APDU* Invoke(int invokeId, int code, OSBuf* argument);
    static APDU* Invoke(int invokeId, const char* oid, OSBuf* argument);
    static APDU* Invoke(int invokeId, int linkedId, int code, OSBuf* argument);
    static APDU* Invoke(int invokeId, int linkedId, const char* oid, OSBuf* argument);
    static APDU* ReturnResult(int invokeId);
    static APDU* ReturnResult(int invokeId, int code, OSBuf* result);
    static APDU* ReturnResult(int invokeId, const char* oid, OSBuf* result);
    static APDU* ReturnError(int invokeId, int code, OSBuf* parameter);
    static APDU* ReturnError(int invokeId, const char* oid, OSBuf* parameter);
    static APDU* Reject(int invokeId, Problem problem);

    // A local code (the identifier is dropped), or a copy of an identifier (code 0).
    void SetOpcode(int value);
    void SetOpcode(const char* value);
    // Back to an empty invoke.
    void Init();
    // The identifier, null for a local code.
    const char* Oid() const { return oid.empty() ? nullptr : oid.c_str(); }

    // The name of this component's operation (or error, for a return error).
    std::string GetOpcodeString() const;
    // A local operation's name, or its number.
    static std::string GetOpcodeString(int value);
    // The name of an operation identifier, written into out (size bytes); returns out.
    static const char* GetOpcodeString(const char* oid, char* out, std::size_t size);
    static const char* GetErrcodeString(int value);
    static const char* GetErrcodeString(const char* oid, char* out, std::size_t size);
    static const char* GetProblemString(int problem);
    // The alternatives of the maker's ExtendedService argument.
    static const char* GetExtendedServiceString(int alternative);

    // True for a component of the maker's login operation, whose argument
    // carries a login code that no trace may show.
    bool IsLogin() const;
    static bool IsLogin(const char* oid);

    // A new value of the H.450.1 remote-operations type (CHOICE invoke,
    // returnResult, returnError, reject) holding this component; the caller
    // owns it.
    Asn* NewValue() const;
    operator Asn&() const { return *NewValue(); }

    ServiceType type;
    int invokeId;
    int linkedId;
    int code = 0;
    std::string oid;  // empty for a local code
    OSBuf* argument = nullptr;
    Problem problem = unrecognizedOperation;
    // The interpretation (H450Service::InterpretationApdu) of the PDU a received invoke came in.
    int interpretation = H4501::InterpretationApdu::rejectAnyUnrecognizedInvokePdu;
    SService* service = nullptr;

private:
    static APDU* Make(ServiceType type, int invokeId, int linkedId, int value, const char* text, OSBuf* buffer);
    void TakeBuffer(const Asn& bytes);
};
