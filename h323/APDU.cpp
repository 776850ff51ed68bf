/*
 * Translates remote-operation components between their ASN.1 value and an object that callers can
 * inspect. On the way in, the constructor from Asn picks the alternative and copies the argument
 * bytes into a buffer of its own. On the way out, a factory adopts the caller's buffer and
 * NewValue builds the value. In both directions a non-empty oid decides that the component is
 * named by identifier, otherwise code counts, and SetOpcode keeps the two from being set together.
 * The name tables and lookups turn codes, errors and problems into text, which the factories print
 * when message tracing is on.
 */
#include "h323/APDU.h"

#include "h323/Asn.h"
#include "h323/CodeName.h"
#include "h323/H450Service.h"
#include "h323/MakerIdentity.h"
#include "h323/SService.h"
#include "h323/tables/H4501_module.h"
#include "h323/tables/ZV_module.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

#include <cstdio>
#include <cstring>

namespace {

// Keyed by the local codes of APDU::OperationCode, and not in ascending order (100 stands before
// 80). A code without a row here is shown as its bare number.
const CodeName kOperationNames[] = {
    {7, "CallTransferIdentify"},   {8, "CallTransferAbandon"},      {9, "CallTransferInitiate"},
    {10, "CallTransferSetup"},     {11, "CallTransferActive"},      {12, "CallTransferComplete"},
    {13, "CallTransferUpdate"},    {14, "SubaddressTransfer"},      {15, "activateDiversionQ"},
    {16, "deactivateDiversionQ"},  {17, "interrogateDiversionQ"},   {18, "checkRestriction"},
    {19, "callRerouting"},         {20, "divertingLegInformation1"}, {21, "divertingLegInformation2"},
    {22, "divertingLegInformation3"}, {23, "cfnrDivertedLegFailed"}, {100, "divertingLegInformation4"},
    {80, "MwiActivate"},           {81, "MwiDeactivate"},           {82, "MwiInterrogate"},
    {101, "HoldNotific"},          {102, "RetrieveNotific"},        {103, "RemoteHold"},
    {104, "RemoteRetrieve"},       {106, "cpRequest"},              {107, "cpSetup"},
    {108, "groupIndicationOn"},    {109, "groupIndicationOff"},     {110, "pickrequ"},
    {111, "pickup"},               {112, "pickExe"},                {113, "cpNotify"},
    {114, "cpickupNotify"},
};

// Error numbers overlap operation numbers, so they need a table of their own: 7 is
// invalidCallState here but CallTransferIdentify above. Numbers without a row, such as 4, read as
// "Unknown Errcode".
const CodeName kErrorNames[] = {
    {0, "userNotSubscribed"},
    {1, "rejectedByNetwork"},
    {2, "rejectedByUser"},
    {3, "notAvailable"},
    {5, "insufficientInformation"},
    {6, "invalidServedUserNumber"},
    {7, "invalidCallState"},
    {8, "basicServiceNotProvided"},
    {9, "notIncomingCall"},
    {10, "supplementaryServiceInteractionNotAllowed"},
    {11, "resourceUnavailable"},
    {25, "callFailure"},
    {31, "notActivated"},
    {43, "proceduralError"},
    {1004, "invalidReroutingNumber"},
    {1005, "unrecognizedCallIdentity"},
    {1006, "establishmentFailure"},
    {1008, "unspecified"},
    {1010, "shortTermRejection"},
    {1011, "longTermRejection"},
    {1012, "remoteUserBusyAgain"},
    {1013, "failureToMatch"},
    {1018, "invalidMsgCentreId"},
    {2000, "callPickupIdInvalid"},
    {2001, "callAlreadyPickedUp"},
    {2002, "undefined"},
};

// The keys are category × 256 + value written out as numbers, so 514 is category 2, value 2. They
// must stay equal to the enumerators of APDU::Problem. One text stands under both 512 and 768;
// only the number tells a result's problem from an error's.
const CodeName kProblemNames[] = {
    {0, "unrecognizedComponent"},     {1, "mistypedComponent"},         {2, "badlyStructuredComponent"},
    {256, "duplicateInvocation"},     {257, "unrecognizedOperation"},   {258, "mistypedArgument"},
    {259, "resourceLimitation"},      {260, "releaseInProgress"},       {261, "unrecognizedLinkedId"},
    {262, "linkedResponseUnexpected"}, {263, "unexpectedLinkedOperation"}, {512, "unrecognizedInvocation"},
    {513, "resultResponseUnexpected"}, {514, "mistypedResult"},          {768, "unrecognizedInvocation"},
    {769, "errorResponseUnexpected"}, {770, "unrecognizedError"},       {771, "unexpectedError"},
    {772, "mistypedParameter"},
};

// Indexed directly by operation number, so the order must follow APDU::ZvOperation: Login is entry
// 7, ExtendedService entry 25. Entry 0 is a filler because the numbers start at 1. NameOid checks
// no upper bound, so a new operation number needs its entry here too.
const char* const kMakerOperationNames[] = {
    nullptr,
    "OutOfOffice",
    "AccountCoding",
    "AutoConnectOnInbandSpeech",
    "RingTune",
    "PushURL",
    "ConfigurationChanges",
    "Login",
    "AutoRecord",
    "AutoConference",
    "WrapUpDone",
    "HoldMusic",
    "MessageNotify",
    "AutoAnswer",
    "DialRecall",
    "Mute",
    "CallIdentity",
    "CallPriority",
    "AutoListen",
    "CallClass",
    "Conference",
    "CallTransparent",
    "TransferStatus",
    "MCIDRequest",
    "ForceCallWaiting",
    "ExtendedService",
};

using Code = H4501::Code;

// Every remote-operation component starts with its invoke identifier.
constexpr int kInvokeIdTag = H4501::Invoke::invokeId;
// The receiving constructor reads the invoke identifier before it looks at which alternative it
// has; that works only while all four use the same tag.
static_assert(H4501::ReturnResult::invokeId == kInvokeIdTag && H4501::ReturnError::invokeId == kInvokeIdTag &&
                  H4501::Reject::invokeId == kInvokeIdTag,
              "one tag for the invoke identifier of every component");

// Relaxed order is enough because the counter only switches log output and guards no other data.
// The Console test belongs here because the callers use Console without checking it again.
bool Traced() { return H450Service::msgTrace.load(std::memory_order_relaxed) > 0 && Console != nullptr; }

// Names an identifier under the maker's arc, the other vendor's arc, or
// neither; unknown is the text for neither.
const char* NameOid(const char* oid, char* out, std::size_t size, bool operation, const char* unknown) {
    // Without room for even a terminator nothing is written, and a literal is returned so that the
    // result can still be printed.
    if (out == nullptr || size == 0)
        return "";
    out[0] = 0;
    // Operation numbers name operations only. For an error identifier this step is skipped, so
    // that an error is not shown under the name of an operation.
    if (operation) {
        int n = MakerIdentity::OperationNumber(oid);
        if (n > 0) {
            std::snprintf(out, size, "%s", kMakerOperationNames[n]);
            return out;
        }
    }
    // Reached when no operation name was found: the identifier is still under the maker's arc, so
    // the part after the arc is shown behind a fixed prefix.
    if (const char* rest = MakerIdentity::AfterArc(oid)) {
        std::snprintf(out, size, "Zentravox%s", rest);
        return out;
    }
    // For 1.3.6.1.4.1.6666.2.1 the rest is ".2.1", which has a name of its own as an operation; as
    // an error it becomes "PeerVendor.2.1".
    if (const char* rest = MakerIdentity::AfterArc(oid, APDU::kPeerVendorArc)) {
        if (operation && std::strcmp(rest, ".2.1") == 0)
            std::snprintf(out, size, "PeerVendorMediaInfo");
        else
            std::snprintf(out, size, "PeerVendor%s", rest);
        return out;
    }
    std::snprintf(out, size, "%s", unknown);
    return out;
}

// A received argument, result or parameter in a buffer of its own; none
// (with a log line) when the pools cannot hold it, so that a peer's large
// value drops rather than stops the program.
OSBuf* CopyReceived(const unsigned char* bytes, int length) {
    // Absent bytes give no buffer, but a length of 0 goes on and gives an empty one, so an empty
    // argument stays distinct from a missing one.
    if (bytes == nullptr || length < 0)
        return nullptr;
    // At least one byte, so that the buffer has a data area of its own.
    OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(KERNELCFG->headerRoom) + length + 1);
    if (buf == nullptr) {
        if (Console != nullptr)
            Console->Print("APDU::APDU - dropping a parameter of %d bytes", length);
        return nullptr;
    }
    // The bytes go at the end of the area, which leaves the spare room in front of them: in an
    // area of 200 bytes, 40 bytes of data start at offset 160.
    buf->data = buf->area + buf->size - length;
    if (length > 0)
        std::memcpy(buf->data, bytes, static_cast<std::size_t>(length));
    buf->length = static_cast<unsigned short>(length);
    return buf;
}

// Fills in one alternative of the code choice. The identifier wins when there is one; an empty
// identifier goes out as a local code, which is 0 if SetOpcode was given an empty text.
void SetCode(Asn& code, int value, const std::string& oid) {
    if (!oid.empty())
        code.Add(Code::global, oid.c_str());
    else
        code.Add(Code::local, value);
}

}  // namespace

// ---- construction -----------------------------------------------------------

APDU::APDU(ServiceType type, int invokeId, int linkedId) : type(type), invokeId(invokeId), linkedId(linkedId) {}

// The two owned objects are released differently: the buffer through its own Free, the service
// with delete.
APDU::~APDU() {
    if (argument != nullptr)
        argument->Free();
    delete service;
}

// Overwrites argument without freeing an earlier buffer, so it may only be called while argument
// is still null, as in the constructor. When CopyReceived gets no buffer, the component goes on as
// if it had no argument.
void APDU::TakeBuffer(const Asn& bytes) {
    if (bytes.IsNull())
        return;
    argument = CopyReceived(bytes.Bytes(), bytes.Length());
}

APDU::APDU(const Asn& ros) : type(invoke), invokeId(0), linkedId(-1) {
    int alternative = ros.Choice();
    const Asn& component = ros.Get(alternative);
    invokeId = component.Get(kInvokeIdTag).Number();
    // Whatever is not the global alternative is read as a local number.
    auto takeCode = [this](const Asn& choice) {
        if (choice.Choice() == Code::global)
            SetOpcode(choice.Get(Code::global).Text());
        else
            SetOpcode(choice.Get(Code::local).Number());
    };
    switch (alternative) {
    case invoke:
        // A missing linkedId leaves the -1 from the initialiser, which NewValue takes as "none"; 0
        // is a real identifier.
        if (component.Contains(H4501::Invoke::linkedId))
            linkedId = component.Get(H4501::Invoke::linkedId).Number();
        takeCode(component.Get(H4501::Invoke::opcode));
        TakeBuffer(component.Get(H4501::Invoke::argument));
        break;
    case returnResult:
        type = returnResult;
        // The result part is optional. Without it the code stays 0 and argument null, so such a
        // return result has to be matched by its invokeId.
        if (component.Contains(H4501::ReturnResult::result)) {
            takeCode(component.Get(H4501::ReturnResult::result).Get(H4501::ReturnResult_result::opcode));
            TakeBuffer(component.Get(H4501::ReturnResult::result).Get(H4501::ReturnResult_result::result));
        }
        break;
    case returnError:
        type = returnError;
        takeCode(component.Get(H4501::ReturnError::errorCode));
        TakeBuffer(component.Get(H4501::ReturnError::parameter));
        break;
    case reject: {
        type = reject;
        const Asn& choice = component.Get(H4501::Reject::problem);
        int category = choice.Choice();
        // Category 1 with value 1 gives 257, unrecognizedOperation; a negative category counts as
        // 0. The number comes from the peer and need not be one of the enumerators, in which case
        // GetProblemString answers "Unknown Problem".
        problem = static_cast<Problem>((category < 0 ? 0 : category) * 256 + choice.Get(category).Number());
        break;
    }
    // Any other alternative leaves the component an invoke with code 0 and no argument.
    default:
        break;
    }
}

// A non-null text, even an empty one, selects the identifier and value is ignored. The buffer is
// stored, not copied, and the destructor frees it, so the caller must not free it as well.
APDU* APDU::Make(ServiceType type, int invokeId, int linkedId, int value, const char* text, OSBuf* buffer) {
    auto* apdu = new APDU(type, invokeId, linkedId);
    if (text != nullptr)
        apdu->SetOpcode(text);
    else
        apdu->SetOpcode(value);
    apdu->argument = buffer;
    return apdu;
}

APDU* APDU::Invoke(int invokeId, int value, OSBuf* argument) { return Invoke(invokeId, -1, value, argument); }

APDU* APDU::Invoke(int invokeId, const char* text, OSBuf* argument) { return Invoke(invokeId, -1, text, argument); }

APDU* APDU::Invoke(int invokeId, int linkedId, int value, OSBuf* argument) {
    APDU* apdu = Make(invoke, invokeId, linkedId, value, nullptr, argument);
    // The trace shows the buffer's address and not its contents, so a login code in an argument
    // stays out of the log.
    if (Traced())
        Console->Print("APDU::Invoke - %p invokeId %d, opcode %s (%d), buf %p", static_cast<void*>(apdu), invokeId,
                       GetOpcodeString(value).c_str(), value, static_cast<void*>(argument));
    return apdu;
}

APDU* APDU::Invoke(int invokeId, int linkedId, const char* text, OSBuf* argument) {
    // A null text becomes an empty one, which ends as local code 0.
    APDU* apdu = Make(invoke, invokeId, linkedId, 0, text != nullptr ? text : "", argument);
    if (Traced())
        Console->Print("APDU::Invoke - %p invokeId %d, opcode %s (%s), buf %p", static_cast<void*>(apdu), invokeId,
                       apdu->GetOpcodeString().c_str(), apdu->oid.c_str(), static_cast<void*>(argument));
    return apdu;
}

// With neither code nor buffer, NewValue writes the invoke identifier alone.
APDU* APDU::ReturnResult(int invokeId) {
    APDU* apdu = new APDU(returnResult, invokeId, -1);
    if (Traced())
        Console->Print("APDU::ReturnResult  - %p invokeId %d", static_cast<void*>(apdu), invokeId);
    return apdu;
}

// The code travels only beside a result: if result is null, NewValue leaves out the whole result
// part, and the code given here is not sent.
APDU* APDU::ReturnResult(int invokeId, int value, OSBuf* result) {
    APDU* apdu = Make(returnResult, invokeId, -1, value, nullptr, result);
    if (Traced())
        Console->Print("APDU::ReturnResult  - %p invokeId %d, opcode %s (%d), buf %p", static_cast<void*>(apdu),
                       invokeId, GetOpcodeString(value).c_str(), value, static_cast<void*>(result));
    return apdu;
}

APDU* APDU::ReturnResult(int invokeId, const char* text, OSBuf* result) {
    APDU* apdu = Make(returnResult, invokeId, -1, 0, text != nullptr ? text : "", result);
    if (Traced())
        Console->Print("APDU::ReturnResult - %p invokeId %d, opcode %s (%s), buf %p", static_cast<void*>(apdu),
                       invokeId, apdu->GetOpcodeString().c_str(), apdu->oid.c_str(), static_cast<void*>(result));
    return apdu;
}

APDU* APDU::ReturnError(int invokeId, int value, OSBuf* parameter) {
    APDU* apdu = Make(returnError, invokeId, -1, value, nullptr, parameter);
    if (Traced())
        Console->Print("APDU::ReturnError - %p invokeId %d, errcode %s (%d), buf %p", static_cast<void*>(apdu),
                       invokeId, GetErrcodeString(value), value, static_cast<void*>(parameter));
    return apdu;
}

APDU* APDU::ReturnError(int invokeId, const char* text, OSBuf* parameter) {
    APDU* apdu = Make(returnError, invokeId, -1, 0, text != nullptr ? text : "", parameter);
    if (Traced()) {
        // Longer names are cut to fit, since NameOid writes with snprintf.
        char name[96];
        Console->Print("APDU::ReturnError - %p invokeId %d, errcode %s (%s), buf %p", static_cast<void*>(apdu),
                       invokeId, GetErrcodeString(apdu->oid.c_str(), name, sizeof name), apdu->oid.c_str(),
                       static_cast<void*>(parameter));
    }
    return apdu;
}

// The code stays 0 and plays no part, because NewValue writes only the problem for a reject.
APDU* APDU::Reject(int invokeId, Problem problem) {
    APDU* apdu = new APDU(reject, invokeId, -1);
    apdu->problem = problem;
    if (Traced())
        Console->Print("APDU::Reject - %p invokeId %d, problem %s (%d)", static_cast<void*>(apdu), invokeId,
                       GetProblemString(problem), static_cast<int>(problem));
    return apdu;
}

// Clearing oid is what makes the code count, as a leftover identifier would take precedence over
// it.
void APDU::SetOpcode(int value) {
    code = value;
    oid.clear();
}

void APDU::SetOpcode(const char* value) {
    code = 0;
    oid = value != nullptr ? value : "";
}

// Releases what the component owns, as the destructor does, and then nulls both pointers so that
// the destructor does not release them a second time.
void APDU::Init() {
    type = invoke;
    invokeId = 0;
    linkedId = -1;
    SetOpcode(0);
    if (argument != nullptr)
        argument->Free();
    argument = nullptr;
    problem = unrecognizedOperation;
    interpretation = H4501::InterpretationApdu::rejectAnyUnrecognizedInvokePdu;
    delete service;
    service = nullptr;
}

// ---- names --------------------------------------------------------------------

std::string APDU::GetOpcodeString(int value) {
    // An unnamed number is printed as unsigned, so -1 would read 4294967295. It has to be built,
    // hence the std::string where the error and problem names are plain literals.
    const char* name = LookupCodeName(kOperationNames, value);
    return name != nullptr ? name : std::to_string(static_cast<unsigned>(value));
}

const char* APDU::GetOpcodeString(const char* text, char* out, std::size_t size) {
    return NameOid(text, out, size, true, "Unknown Opcode");
}

std::string APDU::GetOpcodeString() const {
    char name[96];
    // For a return error, code and oid hold the error and not the operation, so they are looked up
    // among the errors. The local array may be used because the text is copied into the returned
    // string before the array goes away.
    if (type == returnError)
        return oid.empty() ? GetErrcodeString(code) : GetErrcodeString(oid.c_str(), name, sizeof name);
    return oid.empty() ? GetOpcodeString(code) : GetOpcodeString(oid.c_str(), name, sizeof name);
}

const char* APDU::GetErrcodeString(int value) {
    const char* name = LookupCodeName(kErrorNames, value);
    return name != nullptr ? name : "Unknown Errcode";
}

const char* APDU::GetErrcodeString(const char* text, char* out, std::size_t size) {
    return NameOid(text, out, size, false, "Unknown Errcode");
}

const char* APDU::GetProblemString(int value) {
    const char* name = LookupCodeName(kProblemNames, value);
    return name != nullptr ? name : "Unknown Problem";
}

const char* APDU::GetExtendedServiceString(int alternative) {
    switch (alternative) {
    case ZV::ExtendedServiceArg::startBlanking: return "startBlanking";
    case ZV::ExtendedServiceArg::stopBlanking: return "stopBlanking";
    case ZV::ExtendedServiceArg::relay: return "relay";
    case ZV::ExtendedServiceArg::event: return "event";
    default: return "Unknown";
    }
}

// Compares by operation number, so a component with a local code, whose identifier is empty, is
// not matched through its code even if that is 7.
bool APDU::IsLogin(const char* text) { return MakerIdentity::OperationNumber(text) == zvLogin; }

// A return error is left out because its oid names an error; a return result of the login
// operation does count.
bool APDU::IsLogin() const { return type != returnError && IsLogin(oid.c_str()); }

// ---- the ASN.1 value ------------------------------------------------------------

Asn* APDU::NewValue() const {
    Asn* ros = Asn::Alloc(H4501_module, H4501_ROS);
    // The enumerators of ServiceType are the alternatives of the ROS choice, so type serves
    // directly as the index.
    Asn& component = ros->Add(type);
    component.Add(kInvokeIdTag, invokeId);
    // Tests the pointer and not the length, so an empty buffer is still added as an empty field.
    auto addBytes = [this](Asn& parent, int index) {
        if (argument != nullptr)
            parent.Add(index, argument->data, argument->length);
    };
    switch (type) {
    case invoke:
        if (linkedId != -1)
            component.Add(H4501::Invoke::linkedId, linkedId);
        SetCode(component.Add(H4501::Invoke::opcode), code, oid);
        addBytes(component, H4501::Invoke::argument);
        break;
    case returnResult:
        // Code and bytes sit together inside the optional result part, so without a buffer both
        // are omitted, mirroring what the constructor accepts.
        if (argument != nullptr) {
            Asn& result = component.Add(H4501::ReturnResult::result);
            SetCode(result.Add(H4501::ReturnResult_result::opcode), code, oid);
            addBytes(result, H4501::ReturnResult_result::result);
        }
        break;
    case returnError:
        SetCode(component.Add(H4501::ReturnError::errorCode), code, oid);
        addBytes(component, H4501::ReturnError::parameter);
        break;
    case reject:
        // Undoes the constructor's packing: 514 becomes alternative 2 with value 2,
        // mistypedResult.
        component.Add(H4501::Reject::problem).Add(problem / 256, problem % 256);
        break;
    }
    return ros;
}
