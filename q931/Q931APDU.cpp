/*
 * Turns remote-operations components into octets and back, and names the codes inside them. The
 * static factories build a component with its operation and argument set, and Encode writes it
 * behind the profile octet. The byte constructor goes the other way through Decode, which walks
 * nested elements with ReadElement and moves a pointer and a remaining length along together. An
 * operation is held either as a number or as dotted text, and the two SetOpcode forms keep one
 * from outliving the other. The name lookups and HexDump are static and touch no component.
 */
#include "q931/Q931APDU.h"

#include "h323/CodeName.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kProfileOctet = 0x91;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kContext0 = 0x80;       // [0] IMPLICIT, primitive
constexpr unsigned char kConstructed0 = 0xA0;   // [0], constructed
// Indexed by ServiceType, so the order must follow kInvoke to kReject; Encode rules out other
// types before it looks here.
constexpr unsigned char kComponentTags[] = {0xA1, 0xA2, 0xA3, 0xA4};
// A received identifier can hold one arc per octet, so its text can grow well past its encoded
// size; ReadOID stops at this many characters.
constexpr std::size_t kMaxOIDText = 1024;

const CodeName kOperations[] = {
    {3, "mCIDRequest"},
    {6, "ectExecute"},
    {7, "activateDiversion"},
    {8, "deactivateDiversion"},
    {9, "activateStatusNotificationDiv"},
    {10, "deactivateStatusNotificationDiv"},
    {11, "interrogationDiversion"},
    {12, "diversionInformation"},
    {13, "callDeflection"},
    {14, "callRerouting"},
    {15, "divertingLegInformation2"},
    {17, "interrogateServedUserNumbers"},
    {18, "divertingLegInformation1"},
    {19, "divertingLegInformation3"},
};

struct OIDName {
    const char* oid;
    const char* name;
};

const OIDName kOperationIds[] = {
    {"0.4.0.369.1.1", "explicitEctExecute"}, {"0.4.0.369.1.2", "requestSubaddress"},
    {"0.4.0.369.1.3", "subaddressTransfer"}, {"0.4.0.369.1.4", "ectLinkIdRequest"},
    {"0.4.0.369.1.5", "ectInform"},          {"0.4.0.369.1.6", "ectLoopTest"},
};

// Errors travel in the same opcode field as operations but are numbered apart: 3 is mCIDRequest as
// an operation and notAvailable as an error. The component's type decides which lookup applies.
const CodeName kErrors[] = {
    {0, "notSubscribed"},
    {3, "notAvailable"},
    {4, "notImplemented"},
    {6, "invalidServedUserNr"},
    {7, "invalidCallState"},
    {8, "basicServiceNotProvided"},
    {9, "notIncomingCall"},
    {10, "supplementaryServiceInteractionNotAllowed"},
    {11, "resourceUnavailable"},
    {12, "invalidDivertedToNr"},
    {14, "specialServiceNr"},
    {15, "diversionToServedUserNr"},
    {23, "incomingCallAccepted"},
    {24, "numberOfDiversionsExceeded"},
    {46, "notActivated"},
    {48, "requestAlreadyAccepted"},
};

const OIDName kErrorIds[] = {
    {"0.4.0.369.1.21", "linkIdNotAssignedByNetwork"},
};

// In these four tables the position is the problem value within its category, so entries must keep
// their order, and GetProblemString repeats the table sizes as its bounds.
const char* const kGeneralProblems[] = {"unrecognizedComponent", "mistypedComponent", "badlyStructuredComponent"};
const char* const kInvokeProblems[] = {"duplicateInvocation",      "unrecognizedOperation",    "mistypedArgument",
                                       "resourceLimitation",       "releaseInProgress",        "unrecognizedLinkedId",
                                       "linkedResponseUnexpected", "unexpectedLinkedOperation"};
const char* const kResultProblems[] = {"unrecognizedInvocation", "resultResponseUnexpected", "mistypedResult"};
const char* const kErrorProblems[] = {"unrecognizedInvocation", "errorResponseUnexpected", "unrecognizedError",
                                      "unexpectedError", "mistypedParameter"};

// Scans for an exact match of the dotted text; a null or unknown identifier gives nullptr, not a
// placeholder name.
template <std::size_t N>
const char* LookupOID(const OIDName (&table)[N], const char* oid) {
    if (oid == nullptr)
        return nullptr;
    for (const OIDName& entry : table) {
        if (std::strcmp(entry.oid, oid) == 0)
            return entry.name;
    }
    return nullptr;
}

using Octets = std::vector<unsigned char>;

// Picks the shortest of the three forms ReadElement accepts: 100 becomes 64, 200 becomes 81 C8 and
// 300 becomes 82 01 2C. Two length octets are the most, so contents must stay within 65535 octets.
void PutLength(Octets& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(length >> 8));
        out.push_back(static_cast<unsigned char>(length));
    }
}

// The length goes before the contents, so nested elements are built from the inside out, each in
// its own Octets.
void PutElement(Octets& out, unsigned char tag, const Octets& contents) {
    out.push_back(tag);
    PutLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}

// The fewest octets of the two's complement: a value whose top bit would
// read as a sign gets a leading zero octet.
Octets IntegerOctets(int32_t value) {
    // Shifting the unsigned copy gives the two's complement octets for negative values as well.
    auto bits = static_cast<uint32_t>(value);
    Octets octets = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                     static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    std::size_t first = 0;
    // A leading octet is dropped only while the next one still carries the same sign. For 200 the
    // octets 00 00 00 C8 lose two and leave 00 C8, for -1 a single FF is left, and stopping at 3
    // keeps one octet for zero.
    while (first < 3 && ((octets[first] == 0x00 && (octets[first + 1] & 0x80) == 0) ||
                         (octets[first] == 0xFF && (octets[first + 1] & 0x80) != 0)))
        ++first;
    return Octets(octets.begin() + static_cast<std::ptrdiff_t>(first), octets.end());
}

void PutInteger(Octets& out, unsigned char tag, int32_t value) { PutElement(out, tag, IntegerOctets(value)); }

// Appends the argument as it stands, without a tag or length around it, so the buffer must already
// hold whole encoded elements.
void PutBuffer(Octets& out, const OSBuf* buf) {
    if (buf != nullptr && buf->length > 0)
        out.insert(out.end(), buf->data, buf->data + buf->length);
}

}  // namespace

// ---- construction ------------------------------------------------------------------

Q931APDU::Q931APDU(ServiceType type, int invokeId, int linkedId) : type(type), invokeId(invokeId), linkedId(linkedId) {}

// The members start from their defaults, so whatever Decode did not reach before failing reads as
// absent, such as -1 for an id.
Q931APDU::Q931APDU(const unsigned char* bytes, int length) {
    decoded = Decode(bytes, length);
    if (decoded)
        return;
    if (Console != nullptr)
        Console->Print("Q931APDU::Q931APDU - Failed to decode APDU!");
    HexDump(bytes, length);
}

// The argument goes back through its own Free, while the text came from new[] in SetText.
Q931APDU::~Q931APDU() {
    delete[] opcodeText;
    if (argument != nullptr)
        argument->Free();
}

// Back to an empty component; the text and the argument are released here, so pointers taken from
// them earlier end with this call.
void Q931APDU::Init() {
    type = kNone;
    invokeId = -1;
    linkedId = -1;
    opcode = 0;
    SetText(nullptr);
    if (argument != nullptr)
        argument->Free();
    argument = nullptr;
    problem = 0;
    hasOpcode = false;
}

// Replaces the owned text with a private copy, so the caller's string need not outlive the call;
// null just clears it.
void Q931APDU::SetText(const char* text) {
    delete[] opcodeText;
    opcodeText = nullptr;
    if (text == nullptr)
        return;
    std::size_t n = std::strlen(text);
    opcodeText = new char[n + 1];
    std::memcpy(opcodeText, text, n + 1);
}

// Dropping the text marks the operation as numeric: a non-null opcodeText is what tells the
// identifier form apart.
void Q931APDU::SetOpcode(int value) {
    opcode = value;
    SetText(nullptr);
    hasOpcode = true;
}

// The number is reset so that no earlier code stays beside the identifier.
void Q931APDU::SetOpcode(const char* oid) {
    opcode = 0;
    SetText(oid);
    hasOpcode = true;
}

Q931APDU* Q931APDU::Invoke(int invokeId, int code, OSBuf* arg) { return Invoke(invokeId, -1, code, arg); }

Q931APDU* Q931APDU::Invoke(int invokeId, const char* oid, OSBuf* arg) { return Invoke(invokeId, -1, oid, arg); }

// A linked id of -1 means none, which is what the shorter overloads pass; Encode leaves the linked
// element out for it.
Q931APDU* Q931APDU::Invoke(int invokeId, int linked, int code, OSBuf* arg) {
    auto* apdu = new Q931APDU(kInvoke, invokeId, linked);
    apdu->SetOpcode(code);
    apdu->argument = arg;
    return apdu;
}

Q931APDU* Q931APDU::Invoke(int invokeId, int linked, const char* oid, OSBuf* arg) {
    auto* apdu = new Q931APDU(kInvoke, invokeId, linked);
    apdu->SetOpcode(oid);
    apdu->argument = arg;
    return apdu;
}

// Sets no operation, so hasOpcode stays false and Encode writes the invoke id alone, without a
// result sequence.
Q931APDU* Q931APDU::ReturnResult(int invokeId) { return new Q931APDU(kReturnResult, invokeId, -1); }

Q931APDU* Q931APDU::ReturnResult(int invokeId, int code, OSBuf* result) {
    auto* apdu = new Q931APDU(kReturnResult, invokeId, -1);
    apdu->SetOpcode(code);
    apdu->argument = result;
    return apdu;
}

Q931APDU* Q931APDU::ReturnResult(int invokeId, const char* oid, OSBuf* result) {
    auto* apdu = new Q931APDU(kReturnResult, invokeId, -1);
    apdu->SetOpcode(oid);
    apdu->argument = result;
    return apdu;
}

// The error code is stored as the opcode; GetErrcodeString, not GetOpcodeString, names it.
Q931APDU* Q931APDU::ReturnError(int invokeId, int errcode, OSBuf* param) {
    auto* apdu = new Q931APDU(kReturnError, invokeId, -1);
    apdu->SetOpcode(errcode);
    apdu->argument = param;
    return apdu;
}

Q931APDU* Q931APDU::ReturnError(int invokeId, const char* oid, OSBuf* param) {
    auto* apdu = new Q931APDU(kReturnError, invokeId, -1);
    apdu->SetOpcode(oid);
    apdu->argument = param;
    return apdu;
}

Q931APDU* Q931APDU::Reject(int invokeId, Problem value) {
    auto* apdu = new Q931APDU(kReject, invokeId, -1);
    apdu->problem = value;
    return apdu;
}

// For a component whose invoke id could not be read; Encode writes a NULL in place of the id.
Q931APDU* Q931APDU::Reject(Problem value) { return Reject(-1, value); }

// ---- encoding -------------------------------------------------------------------------

int Q931APDU::Encode(unsigned char* out, int size) const {
    if (out == nullptr || size < 1)
        return -1;
    // Written before anything is checked further, so the first octet of out is changed even when
    // the result is -1.
    out[0] = kProfileOctet;
    if (type < kInvoke || type > kReject)
        return 1;
    Octets contents;
    switch (type) {
    case kInvoke:
        PutInteger(contents, kInteger, invokeId);
        // Zero is a valid linked id; only negative values mean that there is none.
        if (linkedId >= 0)
            PutInteger(contents, kContext0, linkedId);
        PutInteger(contents, kInteger, opcode);
        PutBuffer(contents, argument);
        break;
    case kReturnResult:
        PutInteger(contents, kInteger, invokeId);
        // The operation and the result belong together in one sequence, so without an operation an
        // argument is not written either.
        if (hasOpcode) {
            Octets result;
            PutInteger(result, kInteger, opcode);
            PutBuffer(result, argument);
            PutElement(contents, kSequence, result);
        }
        break;
    case kReturnError:
        PutInteger(contents, kInteger, invokeId);
        PutInteger(contents, kInteger, opcode);
        PutBuffer(contents, argument);
        break;
    default:
        // BER NULL is a tag with a zero length, and Decode takes the pair back as a reject with no
        // invoke id.
        if (invokeId >= 0)
            PutInteger(contents, kInteger, invokeId);
        else
            contents.insert(contents.end(), {kNull, 0x00});
        // The category becomes the context tag number and the value its contents.
        // kUnrecognizedOperation is 0x101, which gives 81 01 01; with invoke id 5 the whole output
        // is 91 A4 06 02 01 05 81 01 01, nine octets.
        PutInteger(contents, static_cast<unsigned char>(kContext0 | ((problem >> 8) & 0x03)), problem & 0xFF);
        break;
    }
    Octets component;
    PutElement(component, kComponentTags[type], contents);
    // The component is complete in its own vector before this check, so a too small out never
    // receives part of it. The extra 1 is the profile octet.
    if (component.size() + 1 > static_cast<std::size_t>(size))
        return -1;
    std::memcpy(out + 1, component.data(), component.size());
    return static_cast<int>(component.size() + 1);
}

// ---- decoding --------------------------------------------------------------------------

bool Q931APDU::ReadElement(const unsigned char* bytes, int length, Element& element) {
    // The shortest element is a tag and a zero length. On failure the element is left untouched.
    if (bytes == nullptr || length < 2)
        return false;
    unsigned char tag = bytes[0];
    if ((tag & 0x1F) == 0x1F)
        return false;  // no tag of this protocol needs the long form
    int at = 1;
    int contents = bytes[at++];
    // Each long form first checks that its length octets lie within the input, then reads them.
    if (contents == 0x81) {
        if (at + 1 > length)
            return false;
        contents = bytes[at++];
    } else if (contents == 0x82) {
        if (at + 2 > length)
            return false;
        contents = bytes[at] << 8 | bytes[at + 1];
        at += 2;
    } else if (contents >= 0x80) {
        // This covers the indefinite form 0x80 and lengths of three or more octets, so contents
        // can never exceed 65535.
        return false;
    }
    // Compared with what is left after the header, so the contents pointer and length always stay
    // inside the input.
    if (contents > length - at)
        return false;
    element.tag = tag;
    element.contents = bytes + at;
    element.length = contents;
    // Header and contents together: the step to the next element, and the measure of whether an
    // element fills its parent.
    element.used = at + contents;
    return true;
}

// The octets are taken without a sign, so both C8 and 00 C8 give 200. No negative number comes
// out, which leaves -1 free to mean an absent id.
bool Q931APDU::ReadInteger(const Element& element, int32_t& value) {
    if (element.length < 1 || element.length > kMaxInteger)
        return false;
    uint32_t number = 0;
    for (int i = 0; i < element.length; ++i)
        number = number << 8 | element.contents[i];
    // Four octets can hold more than int32_t does; FF FF FF FF is refused instead of wrapping to
    // -1.
    if (number > 0x7FFFFFFFu)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

// Each arc is a run of seven-bit groups, with the top bit set on all but the last. The octets 04
// 00 82 71 01 01 give 0.4.0.369.1.1: 82 71 is 2 * 128 + 113 = 369.
bool Q931APDU::ReadOID(const unsigned char* bytes, int length, std::string& text) {
    text.clear();
    if (bytes == nullptr || length < 1)
        return false;
    bool first = true;
    uint64_t arc = 0;
    char number[32];
    for (int i = 0; i < length; ++i) {
        arc = arc << 7 | (bytes[i] & 0x7F);
        // Checked after each group, so the 64-bit arc cannot overflow on the next shift however
        // long the run is.
        if (arc > 0xFFFFFFFFu)
            return false;
        if ((bytes[i] & 0x80) != 0) {
            if (i + 1 == length)
                return false;  // the last arc goes on past the end
            continue;
        }
        if (first) {
            // The first number packs two arcs as 40 * top + second. Only top 2 may have a second
            // arc of 40 or more, so from 80 on the top stays 2: 4 gives 0.4 and 85 gives 2.5.
            unsigned top = arc < 80 ? static_cast<unsigned>(arc / 40) : 2;
            std::snprintf(number, sizeof number, "%u.%u", top, static_cast<unsigned>(arc - top * 40));
            first = false;
        } else {
            std::snprintf(number, sizeof number, ".%u", static_cast<unsigned>(arc));
        }
        if (text.size() + std::strlen(number) > kMaxOIDText)
            return false;
        text += number;
        // The next arc must start from zero, or the old groups would be shifted into it.
        arc = 0;
    }
    return true;
}

// Reads the operation or error code in either form and moves p and left past it, so that what
// remains is the argument. Both stay as they were on failure.
bool Q931APDU::DecodeOperation(const unsigned char*& p, int& left) {
    Element op;
    if (!ReadElement(p, left, op))
        return false;
    if (op.tag == kObjectId) {
        std::string oid;
        if (!ReadOID(op.contents, op.length, oid))
            return false;
        SetOpcode(oid.c_str());
    } else if (op.tag == kInteger) {
        int32_t value = 0;
        if (!ReadInteger(op, value))
            return false;
        SetOpcode(value);
    } else {
        return false;
    }
    p += op.used;
    left -= op.used;
    return true;
}

// Copies the rest of the component undecoded, tags included, so it outlives the received octets.
// No octets leave the argument null.
void Q931APDU::TakeArgument(const unsigned char* p, int length) {
    if (length <= 0)
        return;
    // When no buffer can be had, the component still counts as decoded, only without its argument.
    argument = OSBuf::TryAlloc(length);
    if (argument == nullptr)
        return;
    // The cast loses nothing, since the octets lie inside an element whose length has at most two
    // octets.
    argument->PushData(p, static_cast<unsigned short>(length));
}

// Fills the members as it goes and does not undo them on failure. The profile octet is skipped
// without being compared.
bool Q931APDU::Decode(const unsigned char* bytes, int length) {
    if (bytes == nullptr || length < 2)
        return false;
    const unsigned char* p = bytes + 1;  // past the protocol profile
    int left = length - 1;
    // The length check above guarantees this octet. The type is set first, so even a component
    // that fails later shows what kind it was.
    switch (p[0]) {
    case 0xA1: type = kInvoke; break;
    case 0xA2: type = kReturnResult; break;
    case 0xA3: type = kReturnError; break;
    case 0xA4: type = kReject; break;
    default: return false;
    }
    Element component;
    if (!ReadElement(p, left, component))
        return false;
    // Nothing past the component's own length is read.
    const unsigned char* q = component.contents;
    int n = component.length;
    Element id;
    // A reject may carry NULL for its id; invokeId then keeps its -1.
    if (type == kReject && n >= 2 && q[0] == kNull) {
        if (!ReadElement(q, n, id) || id.length != 0)
            return false;
    } else {
        if (!ReadElement(q, n, id) || id.tag != kInteger || !ReadInteger(id, invokeId))
            return false;
    }
    q += id.used;
    n -= id.used;
    switch (type) {
    case kInvoke:
        // The linked id is optional and known by its tag alone, as the operation after it is an
        // INTEGER or an OBJECT IDENTIFIER.
        if (n > 0 && (q[0] == kContext0 || q[0] == kConstructed0)) {
            Element linked;
            if (!ReadElement(q, n, linked))
                return false;
            // The constructed form holds the value itself or an INTEGER
            // element that fills it.
            Element inner = linked;
            // So 80 01 05, A0 01 05 and A0 03 02 01 05 all give linked id 5. An inner INTEGER that
            // does not fill the outer element is not taken as one.
            Element wrapped;
            if (linked.tag == kConstructed0 && ReadElement(linked.contents, linked.length, wrapped) &&
                wrapped.tag == kInteger && wrapped.used == linked.length)
                inner = wrapped;
            if (!ReadInteger(inner, linkedId))
                return false;
            q += linked.used;
            n -= linked.used;
        }
        if (!DecodeOperation(q, n))
            return false;
        TakeArgument(q, n);
        return true;
    case kReturnResult: {
        // A return result may end after its invoke id; hasOpcode then stays false.
        if (n == 0)
            return true;
        Element result;
        if (!ReadElement(q, n, result) || (result.tag != kSequence && result.tag != kConstructed0))
            return false;
        // From here the result's own length is the bound, so octets of the component after the
        // result are not taken into the argument.
        const unsigned char* r = result.contents;
        int m = result.length;
        if (!DecodeOperation(r, m))
            return false;
        TakeArgument(r, m);
        return true;
    }
    case kReturnError:
        if (!DecodeOperation(q, n))
            return false;
        TakeArgument(q, n);
        return true;
    default: {
        Element reason;
        if (!ReadElement(q, n, reason))
            return false;
        // The high half of the tag tells primitive from constructed and the low half is the
        // category: both 81 01 01 and A1 01 01 give problem 0x101. The value must fit one octet,
        // or it would spill into the category bits.
        unsigned char form = reason.tag & 0xF0;
        int category = reason.tag & 0x0F;
        int32_t value = 0;
        if ((form != kContext0 && form != kConstructed0) || category > ErrorProblem || !ReadInteger(reason, value) ||
            value > 0xFF)
            return false;
        problem = category << 8 | value;
        return true;
    }
    }
}

// ---- names ------------------------------------------------------------------------------

const char* Q931APDU::GetOpcodeString(int code) { return LookupCodeName(kOperations, code); }

const char* Q931APDU::GetOpcodeString(const char* oid) { return LookupOID(kOperationIds, oid); }

const char* Q931APDU::GetErrcodeString(int errcode) { return LookupCodeName(kErrors, errcode); }

const char* Q931APDU::GetErrcodeString(const char* oid) { return LookupOID(kErrorIds, oid); }

// Splits the value the way Decode joins it: 0x103 is category 1, index 3, resourceLimitation. An
// unknown category or index gives nullptr.
const char* Q931APDU::GetProblemString(int value) {
    int category = value >> 8;
    int index = value & 0xFF;
    if (value < 0)
        return nullptr;
    switch (category) {
    case General: return index < 3 ? kGeneralProblems[index] : nullptr;
    case InvokeProblem: return index < 8 ? kInvokeProblems[index] : nullptr;
    case ResultProblem: return index < 3 ? kResultProblems[index] : nullptr;
    case ErrorProblem: return index < 5 ? kErrorProblems[index] : nullptr;
    default: return nullptr;
    }
}

void Q931APDU::HexDump(const unsigned char* bytes, int length) {
    if (Console == nullptr || bytes == nullptr)
        return;
    for (int offset = 0; offset < length; offset += 16) {
        char line[128];
        // A full row takes 70 characters for a four-digit offset, 6 for the offset, 48 for the
        // octets and 16 for the text, so line has room to spare and used stays below its size.
        int used = std::snprintf(line, sizeof line, "%04x  ", offset);
        for (int i = 0; i < 16; ++i) {
            // A short last row is padded with blanks so that its text column lines up with the
            // rows above.
            if (offset + i < length)
                used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "%02x ",
                                      bytes[offset + i]);
            else
                used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "   ");
        }
        for (int i = 0; i < 16 && offset + i < length; ++i) {
            unsigned char c = bytes[offset + i];
            // Control and non-ASCII octets show as a dot, which keeps them from acting on the
            // console.
            used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "%c",
                                  c < 32 || c > 126 ? '.' : c);
        }
        Console->Print("%s", line);
    }
}
