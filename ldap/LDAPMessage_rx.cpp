/*
 * Turns the bytes of one BER message into an object for its operation. GetMsg collects the bytes
 * from the socket and hands them to Decode, which reads the message id, picks a class by the
 * operation tag and lets its constructor walk the content. The constructors share one cursor,
 * passed by reference, and bound each read by the end of the enclosing value. They report failure
 * by clearing valid, which Decode tests before it gives the object to the caller.
 */
#include "ldap/LDAPMessage_rx.h"

#include "kernel/OSConsole.h"
#include "network/Socket.h"

#include <cstring>
#include <memory>

namespace {

bool IsResult(unsigned char op) {
    switch (op) {
        case 0x61:  // BindResponse
        case 0x65:  // SearchResultDone
        case 0x67:  // ModifyResponse
        case 0x69:  // AddResponse
        case 0x6B:  // DelResponse
        case 0x6D:  // ModifyRDNResponse
        case 0x6F:  // CompareResponse
            return true;
        default:
            return false;
    }
}

// Returns null so that a caller can set the code and leave in one statement; a null error pointer
// is allowed.
LDAPMessage_rx* Fail(int* error, int code) {
    if (error != nullptr)
        *error = code;
    return nullptr;
}

}  // namespace

// ---- LDAPMessage_rx -------------------------------------------------------------

LDAPMessage_rx* LDAPMessage_rx::GetMsg(Socket* socket, int* error) {
    if (error != nullptr)
        *error = 0;
    unsigned char head[kHeaderBytes];
    // Six bytes do not reach into a following message: even an unbind with a one-byte id takes 2 +
    // 3 + 2 = 7 bytes.
    if (socket->RecWait(head, kHeaderBytes) != Socket::kReadDone)
        return Fail(error, kNoReply);
    const char* from = socket->RemoteIPText();
    if (head[0] != kSequence) {
        if (Console != nullptr)
            Console->Warning("LDAPMessage::GetMsg: unexpected tag 0x%02x from %s", head[0], from);
        return Fail(error, kFormatError);
    }
    // The ASN1Null serves only to decode the length octets, which must lie within the five bytes
    // after the tag.
    ASN1Null length;
    if (!length.GetLen(head + 1, head + kHeaderBytes))
        return Fail(error, kFormatError);
    // Tag, length octets and content together: three length octets announcing 256 bytes of content
    // give 1 + 3 + 256 = 260.
    const unsigned long total = 1 + length.lenLen + static_cast<unsigned long>(length.contentLength);
    // This must precede the allocation. The upper limit bounds what a received length can make us
    // allocate; the lower one keeps the copy of the head inside the buffer and rest from going
    // negative.
    if (total > kMaxMessage || total < static_cast<unsigned long>(kHeaderBytes)) {
        if (Console != nullptr)
            Console->Warning("LDAPMessage::GetMsg: message of %lu bytes from %s refused", total, from);
        return Fail(error, kFormatError);
    }
    // The buffer is freed on return, which the result survives because its strings are copies.
    std::unique_ptr<unsigned char[]> whole(new unsigned char[total]);
    std::memcpy(whole.get(), head, kHeaderBytes);
    const int rest = static_cast<int>(total) - kHeaderBytes;
    if (socket->RecWait(whole.get() + kHeaderBytes, rest) != Socket::kReadDone)
        return Fail(error, kNoReply);
    return Decode(whole.get(), total, error, from);
}

LDAPMessage_rx* LDAPMessage_rx::Decode(const unsigned char* data, unsigned long size, int* error, const char* from) {
    if (error != nullptr)
        *error = 0;
    // The name is printed with %s in the warning below, so null is replaced first.
    if (from == nullptr)
        from = "";
    if (data == nullptr || size == 0)
        return Fail(error, kFormatError);
    if (data[0] != kSequence) {
        if (Console != nullptr)
            Console->Warning("LDAPMessage::GetMsg: unexpected tag 0x%02x from %s", data[0], from);
        return Fail(error, kFormatError);
    }
    if (size > kMaxMessage)
        return Fail(error, kFormatError);
    const unsigned char* cursor = data;
    Header message;
    // From here message.end, not the given size, is the bound; bytes after it are not decoded.
    if (!ReadHeader(cursor, data + size, message))
        return Fail(error, kFormatError);
    ASN1Integer id(cursor, message.end);
    // The id must leave at least one byte, because the operation tag is read from the cursor next.
    if (!id.IsValid() || id.tag != kInteger || cursor >= message.end)
        return Fail(error, kFormatError);

    // The tag is only looked at. The cursor stays on it, since each constructor takes the tag from
    // there and then reads the operation from its start.
    const unsigned char op = *cursor;
    std::unique_ptr<LDAPMessage_rx> result;
    if (IsResult(op)) {
        result = std::make_unique<LDAPResult_rx>(id.value, cursor, message.end);
    } else {
        switch (op) {
            case 0x64:
                result = std::make_unique<LDAPSearchRes_rx>(id.value, cursor, message.end);
                break;
            case 0x60: {
                auto bind = std::make_unique<LDAPBindReq_rx>(id.value, cursor, message.end);
                // The bind constructor can stop early at a missing name or missing credentials
                // without clearing valid, so complete is tested as well.
                if (!bind->complete) {
                    if (Console != nullptr)
                        Console->Warning("LDAPBindReq_rx: bad packet format");
                    return Fail(error, kFormatError);
                }
                result = std::move(bind);
                break;
            }
            case 0x42:
                result = std::make_unique<LDAPUnbindReq_rx>(id.value, cursor, message.end);
                break;
            case 0x66:
                result = std::make_unique<LDAPModifyReq_rx>(id.value, cursor, message.end);
                break;
            case 0x68:
                result = std::make_unique<LDAPAddReq_rx>(id.value, cursor, message.end);
                break;
            case 0x4A:
                result = std::make_unique<LDAPDelReq_rx>(id.value, cursor, message.end);
                break;
            case 0x6C:
                result = std::make_unique<LDAPModRDNReq_rx>(id.value, cursor, message.end);
                break;
            case 0x50:  // AbandonRequest
            case 0x6E:  // CompareRequest
                // The error stays 0 here, which tells the caller that the operation is not handled
                // rather than malformed. GetMsg has already read the message to its end, so the
                // next one can still be read.
                os_print("LDAPMessage_rx::GetMsg: add support for 0x%02x !", op);
                return nullptr;
            default:
                os_print("LDAPMessage_rx::GetMsg: unexpected op tag 0x%02x\r\n", op);
                return nullptr;
        }
    }
    // On failure the unique_ptr deletes the partly filled object; only a valid one is released to
    // the caller.
    if (!result->IsValid())
        return Fail(error, kFormatError);
    return result.release();
}

bool LDAPMessage_rx::OpHeader(const unsigned char*& cursor, const unsigned char* end, Header& op) {
    if (!ReadHeader(cursor, end, op)) {
        valid = false;
        return false;
    }
    SetLength(op.length);
    return true;
}

// The tag is not checked here, as callers also use this for strings under other tags, such as bind
// credentials (0x80 to 0x82) and the delete request (0x4A).
bool LDAPMessage_rx::String(const unsigned char*& cursor, const unsigned char* end, std::string& out) {
    ASN1String s(cursor, end);
    if (!s.IsValid()) {
        valid = false;
        return false;
    }
    out = s.Take();
    return true;
}

bool LDAPMessage_rx::Attribute(const unsigned char*& cursor, const unsigned char* end, std::string& name,
                               std::vector<std::string>& values, const char* setMismatch) {
    Header attribute, set;
    // The order follows the encoding: the name and the SET header must both fit inside the
    // SEQUENCE, and each read starts where the one before stopped.
    if (!ReadHeader(cursor, end, attribute) || !String(cursor, attribute.end, name) ||
        !ReadHeader(cursor, attribute.end, set)) {
        valid = false;
        return false;
    }
    // An empty SET is accepted and leaves values empty.
    while (cursor < set.end) {
        std::string value;
        if (!String(cursor, set.end, value))
            return false;
        values.push_back(std::move(value));
    }
    if (set.end != attribute.end)
        Warn(setMismatch);
    // Moves past anything left after the SET, so the caller's next read starts at the following
    // element even after a mismatch was logged.
    cursor = attribute.end;
    return true;
}

void LDAPMessage_rx::Warn(const char* text) {
    // The text is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    if (Console != nullptr)
        Console->Warning("%s", text);
}

// ---- Replies ------------------------------------------------------------------------

LDAPResult_rx::LDAPResult_rx(int id, const unsigned char*& cursor, const unsigned char* end)
    : LDAPMessage_rx(id, *cursor) {
    Header op;
    if (!OpHeader(cursor, end, op))
        return;
    // The protocol sends this code as ENUMERATED. ASN1Integer reads it and its tag is not
    // compared, unlike that of the message id in Decode.
    ASN1Integer code(cursor, op.end);
    if (!code.IsValid()) {
        valid = false;
        return;
    }
    resultCode = code.value;
    if (!String(cursor, op.end, matchedDN) || !String(cursor, op.end, errorMessage))
        return;
    // A version-3 server may add a referral; it is not used here.
    cursor = op.end;
}

LDAPSearchRes_rx::LDAPSearchRes_rx(int id, const unsigned char*& cursor, const unsigned char* end)
    : LDAPMessage_rx(id, *cursor) {
    Header op;
    if (!OpHeader(cursor, end, op))
        return;
    // An empty operation is logged without clearing valid; objectName and pairs stay empty.
    if (op.length < 1) {
        Warn("LDAPSearchRes_rx: msg format error (no objectName)");
        return;
    }
    if (!String(cursor, op.end, objectName))
        return;
    Header attributes;
    if (!ReadHeader(cursor, op.end, attributes)) {
        valid = false;
        return;
    }
    if (attributes.end != op.end)
        Warn("LDAPSearchRes_rx: msg format error 1");
    while (cursor < attributes.end) {
        std::string name;
        std::vector<std::string> values;
        if (!Attribute(cursor, attributes.end, name, values, "LDAPSearchRes_rx: msg format error 2"))
            return;
        // The name is repeated for each value: "mail" with two values gives two pairs, while an
        // attribute without values gives none.
        for (std::string& value : values)
            pairs.push_back({name, std::move(value)});
    }
    if (cursor != op.end)
        Warn("LDAPSearchRes_rx: msg format error 3");
    cursor = op.end;
}

int LDAPSearchRes_rx::FirstAttribute(char*& name, char*& value) {
    next = 0;
    return NextAttribute(name, value);
}

int LDAPSearchRes_rx::NextAttribute(char*& name, char*& value) {
    // At the end name and value are left as the caller passed them.
    if (next >= pairs.size())
        return 0;
    Pair& pair = pairs[next++];
    // Both pointers lead into the stored strings, so changing pairs during a walk can leave them
    // dangling. No length is returned, so a value holding a zero byte looks shorter to a caller
    // that reads up to the terminator.
    name = pair.name.data();
    value = pair.value.data();
    return 1;
}

// ---- Requests -------------------------------------------------------------------------

LDAPBindReq_rx::LDAPBindReq_rx(int id, const unsigned char*& cursor, const unsigned char* end)
    : LDAPMessage_rx(id, *cursor) {
    Header op;
    if (!OpHeader(cursor, end, op))
        return;
    ASN1Integer v(cursor, op.end);
    if (!v.IsValid()) {
        valid = false;
        return;
    }
    version = v.value;
    if (cursor >= op.end || !String(cursor, op.end, name))
        return;
    if (cursor >= op.end)
        return;
    // The tag must be saved now, because String moves the cursor past it.
    const unsigned char authTag = *cursor;
    if (!String(cursor, op.end, credentials))
        return;
    // 0x81 gives kind 1; a tag outside 0x80 to 0x82 gives 0, the same as 0x80.
    kind = authTag >= 0x80 && authTag <= 0x82 ? authTag - 0x80 : 0;
    // Reached only after version, name and credentials have all been read.
    complete = true;
    cursor = op.end;
}

LDAPUnbindReq_rx::LDAPUnbindReq_rx(int id, const unsigned char*& cursor, const unsigned char* end)
    : LDAPMessage_rx(id, *cursor) {
    Header op;
    if (OpHeader(cursor, end, op))
        cursor = op.end;
}

LDAPModifyReq_rx::LDAPModifyReq_rx(int id, const unsigned char*& cursor, const unsigned char* end)
    : LDAPMessage_rx(id, *cursor) {
    Header op, list;
    if (!OpHeader(cursor, end, op) || !String(cursor, op.end, object))
        return;
    if (!ReadHeader(cursor, op.end, list)) {
        valid = false;
        return;
    }
    while (cursor < list.end) {
        Header change;
        // Each change gets its own end, so an operation or attribute that runs into the next
        // change is refused.
        if (!ReadHeader(cursor, list.end, change)) {
            valid = false;
            return;
        }
        LDAPModification_rx modification;
        ASN1Integer operation(cursor, change.end);
        if (!operation.IsValid()) {
            Warn("LDAPModification_rx: format error 1");
            valid = false;
            return;
        }
        modification.operation = operation.value;
        if (!Attribute(cursor, change.end, modification.name, modification.values,
                       "LDAPModification_rx: format error 2"))
            return;
        if (cursor != change.end)
            Warn("LDAPModification_rx: format error 3");
        // Skips whatever follows the attribute, so that the next round starts on a change header.
        cursor = change.end;
        modifications.push_back(std::move(modification));
    }
    if (cursor != op.end)
        Warn("LDAPSearchRes_rx: msg format error 3");
    cursor = op.end;
}

LDAPAddReq_rx::LDAPAddReq_rx(int id, const unsigned char*& cursor, const unsigned char* end)
    : LDAPMessage_rx(id, *cursor) {
    Header op, list;
    if (!OpHeader(cursor, end, op) || !String(cursor, op.end, entry))
        return;
    // The bound is tested first, as the cursor may already stand at op.end, where no byte of this
    // operation is left to read.
    if (cursor >= op.end || *cursor != kSequence) {
        Warn("LDAPAddReq_rx: attribute SEQ not found\r\n");
        valid = false;
        return;
    }
    if (!ReadHeader(cursor, op.end, list)) {
        valid = false;
        return;
    }
    while (cursor < list.end) {
        if (*cursor != kSequence) {
            Warn("LDAPAddAttr_rx: format error 1");
            valid = false;
            return;
        }
        LDAPAddAttr_rx attribute;
        // Attribute reads the SEQUENCE header itself and leaves the cursor behind that SEQUENCE,
        // so the loop neither reads a header nor advances.
        if (!Attribute(cursor, list.end, attribute.name, attribute.values, "LDAPAddAttr_rx: format error 2"))
            return;
        attributes.push_back(std::move(attribute));
    }
    if (cursor != op.end)
        Warn("LDAPAddReq_rx: msg format error");
    cursor = op.end;
}

LDAPDelReq_rx::LDAPDelReq_rx(int id, const unsigned char*& cursor, const unsigned char* end)
    : LDAPMessage_rx(id, *cursor) {
    // The name is the content of the operation itself, so one read covers header and text and
    // OpHeader is not called. The result can be ignored because a failure clears valid.
    String(cursor, end, entry);
}

LDAPModRDNReq_rx::LDAPModRDNReq_rx(int id, const unsigned char*& cursor, const unsigned char* end)
    : LDAPMessage_rx(id, *cursor) {
    Header op;
    if (!OpHeader(cursor, end, op) || !String(cursor, op.end, entry) || !String(cursor, op.end, newRdn))
        return;
    ASN1Integer flag(cursor, op.end);
    if (!flag.IsValid()) {
        valid = false;
        return;
    }
    // The BOOLEAN is read as a number and LDAP encodes true as 0xFF, so test it for non-zero, not
    // for 1.
    deleteOldRdn = flag.value;
    // A version-3 client may add a new superior after the flag; it is skipped.
    cursor = op.end;
}
