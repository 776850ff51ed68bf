/*
 * Encodes and decodes BER values: a tag, length octets, then content. Encoding takes two passes:
 * Length gives the size of the buffer and, for a sequence, stores the content length that its
 * header needs; BerEncode then writes at the cursor and advances it without knowing the buffer's
 * end. Decoding constructors go through DecodeHeader and ReadHeader, which check that the whole
 * content lies before end, and clear valid on failure.
 */
#include "ldap/ASN1Type.h"

#include "kernel/OSConsole.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// ---- ASN1Type -----------------------------------------------------------------

unsigned long ASN1Type::Length() { return 1 + lenLen + contentLength; }

void ASN1Type::SetLength(unsigned long length) {
    contentLength = static_cast<uint32_t>(length);
    if (contentLength <= 127) {
        lenLen = 1;
        lenOctets[0] = static_cast<unsigned char>(contentLength);
        return;
    }
    // The long form: 300 is 0x012C, so n becomes 2 and the octets are 82 01 2C. Stopping at n 4
    // also keeps the shift below 32, beyond which it would be undefined.
    uint32_t n = 1;
    while (n < 4 && (contentLength >> (8 * n)) != 0)
        ++n;
    lenLen = n + 1;
    lenOctets[0] = static_cast<unsigned char>(0x80 + n);
    for (uint32_t i = 0; i < n; ++i)
        lenOctets[1 + i] = static_cast<unsigned char>(contentLength >> (8 * (n - 1 - i)));
}

int ASN1Type::BerHdr(unsigned char*& cursor) {
    *cursor++ = tag;
    std::memcpy(cursor, lenOctets, lenLen);
    cursor += lenLen;
    // The tag octet is not counted in the result.
    return static_cast<int>(lenLen);
}

int ASN1Type::GetLenLen(const unsigned char* p) { return p[0] < 0x80 ? 1 : (p[0] & 0x7F) + 1; }

bool ASN1Type::GetLen(const unsigned char* p, const unsigned char* end) {
    if (p >= end)
        return false;
    if (p[0] < 0x80) {
        lenLen = 1;
        contentLength = p[0];
        lenOctets[0] = p[0];
        return true;
    }
    const int n = p[0] & 0x7F;
    if (n == 0) {
        // The indefinite form: LDAP never uses it.
        os_print("ASN1Type::GetLen: indefinite length\r\n");
        return false;
    }
    // More than four length octets would not fit the 32-bit contentLength, so even a small value
    // padded with leading zeros is refused.
    if (n >= 5) {
        os_print("ASN1Type::GetLen: length too long: %d\r\n", n + 1);
        return false;
    }
    if (end - p < n + 1)
        return false;
    uint32_t length = 0;
    for (int i = 1; i <= n; ++i)
        length = length << 8 | p[i];
    // Keeps the length octets as received, even when longer than needed: 81 05 gives lenLen 2,
    // which ReadHeader relies on to find the content.
    lenLen = static_cast<uint32_t>(n + 1);
    contentLength = length;
    std::memcpy(lenOctets, p, static_cast<size_t>(n + 1));
    return true;
}

// Moves the cursor to the content only on success; on failure both cursor and out stay untouched.
bool ASN1Type::ReadHeader(const unsigned char*& cursor, const unsigned char* end, Header& out) {
    if (cursor >= end)
        return false;
    // A throw-away value only to decode the length octets.
    ASN1Null scratch;
    if (!scratch.GetLen(cursor + 1, end))
        return false;
    // GetLen succeeded, so content is at most end and the difference below cannot be negative.
    // Comparing sizes avoids forming a pointer beyond the buffer.
    const unsigned char* content = cursor + 1 + scratch.lenLen;
    if (static_cast<unsigned long>(end - content) < scratch.contentLength)
        return false;
    out.tag = cursor[0];
    out.length = scratch.contentLength;
    out.content = content;
    out.end = content + scratch.contentLength;
    cursor = content;
    return true;
}

bool ASN1Type::DecodeHeader(const unsigned char*& cursor, const unsigned char* end) {
    Header header;
    if (!ReadHeader(cursor, end, header)) {
        valid = false;
        return false;
    }
    // The received tag replaces the one given at construction, so a caller that accepts only
    // certain tags must check them itself. SetLength rebuilds the length octets in their shortest
    // form, so encoding the value again may give fewer octets than were read.
    tag = header.tag;
    SetLength(header.length);
    return true;
}

// ---- ASN1Null -------------------------------------------------------------------

void ASN1Null::BerEncode(unsigned char*& cursor) { BerHdr(cursor); }

// ---- ASN1Integer ----------------------------------------------------------------

ASN1Integer::ASN1Integer(int v, unsigned char t) : ASN1Type(t), value(v) {
    // Picks the shortest two's complement form: -128 fits in one octet, 80, but 128 needs two, 00
    // 80, because 80 alone would read back as negative.
    int n = 4;
    if (v >= -128 && v <= 127)
        n = 1;
    else if (v >= -32768 && v <= 32767)
        n = 2;
    else if (v >= -8388608 && v <= 8388607)
        n = 3;
    const auto bits = static_cast<uint32_t>(v);
    for (int i = 0; i < n; ++i)
        content[i] = static_cast<unsigned char>(bits >> (8 * (n - 1 - i)));
    SetLength(static_cast<unsigned long>(n));
}

ASN1Integer::ASN1Integer(const unsigned char*& cursor, const unsigned char* end) : ASN1Type(kInteger) {
    if (cursor >= end) {
        valid = false;
        return;
    }
    const unsigned char t = cursor[0];
    if (t != kBoolean && t != kInteger && t != kEnumerated) {
        os_print("ASN1Integer::ASN1Integer: unexpected tag: 0x%02x\r\n", t);
        ++cursor;
        valid = false;
        return;
    }
    const unsigned char* start = cursor;
    if (!DecodeHeader(cursor, end)) {
        // Each failure past the empty-input test leaves the cursor one octet beyond the tag, so a
        // caller that goes on reading still makes progress.
        cursor = start + 1;
        return;
    }
    if (contentLength < 1 || contentLength > 4) {
        os_print("ASN1Integer::ASN1Integer: invalid length %d\r\n", static_cast<int>(contentLength));
        cursor = start + 1;
        valid = false;
        return;
    }
    // Sign-extended from the first content octet.
    uint32_t bits = (cursor[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0;
    // A single FF gives -1, so a boolean sent that way must be compared with zero, not with 1.
    // Four octets shift the initial fill out entirely.
    for (uint32_t i = 0; i < contentLength; ++i) {
        content[i] = cursor[i];
        bits = bits << 8 | cursor[i];
    }
    value = static_cast<int32_t>(bits);
    cursor += contentLength;
}

void ASN1Integer::BerEncode(unsigned char*& cursor) {
    BerHdr(cursor);
    std::memcpy(cursor, content, contentLength);
    cursor += contentLength;
}

// ---- ASN1String -----------------------------------------------------------------

ASN1String::ASN1String(const char* text, int escaped) : ASN1Type(kOctetString) {
    if (text == nullptr)
        text = "";
    if (escaped != 0)
        Unescape(text);
    else
        bytes.assign(text);
    SetLength(bytes.size());
}

ASN1String::ASN1String(const unsigned char* data, unsigned long size) : ASN1Type(kOctetString) {
    if (data != nullptr && size > 0)
        bytes.assign(reinterpret_cast<const char*>(data), size);
    SetLength(bytes.size());
}

ASN1String::ASN1String(const unsigned char*& cursor, const unsigned char* end) : ASN1Type(kOctetString) {
    // Any tag is accepted. On failure the cursor stays where it was, unlike in ASN1Integer, so a
    // reading loop must test valid to avoid standing still.
    if (!DecodeHeader(cursor, end))
        return;
    bytes.assign(reinterpret_cast<const char*>(cursor), contentLength);
    cursor += contentLength;
}

void ASN1String::Unescape(const char* text) {
    bytes.reserve(std::strlen(text));
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '\\') {
            bytes += *p;
            continue;
        }
        // The second digit is looked at only when the first is a hex digit, so a backslash at the
        // end never causes a read past the terminator.
        const bool pair = std::isxdigit(static_cast<unsigned char>(p[1])) != 0 &&
                          std::isxdigit(static_cast<unsigned char>(p[2])) != 0;
        if (!pair) {
            // Only the characters that exist: the escape may stand at the end.
            char shown[4] = {'\\', 0, 0, 0};
            if (p[1] != '\0') {
                shown[1] = p[1];
                shown[2] = p[2];
            }
            os_print("ASN1String::ASN1String: invalid hex escape sequence %s", shown);
            // The text before the bad escape stays in bytes, and the constructor still sets a
            // length for it; only valid tells the caller.
            valid = false;
            return;
        }
        const char digits[3] = {p[1], p[2], '\0'};
        // "a\2ab" becomes "a*b". An escape of 00 adds a zero byte, which plain text cannot carry
        // because assign stops at the first one.
        bytes += static_cast<char>(std::strtol(digits, nullptr, 16));
        p += 2;
    }
}

void ASN1String::BerEncode(unsigned char*& cursor) {
    BerHdr(cursor);
    if (!bytes.empty())
        std::memcpy(cursor, bytes.data(), bytes.size());
    cursor += bytes.size();
}

// ---- ASN1Sequence ---------------------------------------------------------------

void ASN1Sequence::Add2Seq(ASN1Type* child) {
    if (child == nullptr)
        os_fatal("ASN1Sequence::Add2Seq: attempt to add null object");
    children.Append(child);
}

// Must run after the last Add2Seq and before BerEncode, since adding a child does not update the
// stored length. An integer 5 (3 octets) and a two-character string (4) give content length 7 and
// a result of 9.
unsigned long ASN1Sequence::Length() {
    unsigned long total = 0;
    OSListIterator it(&children);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        total += static_cast<ASN1Type*>(o)->Length();
    SetLength(total);
    return ASN1Type::Length();
}

void ASN1Sequence::BerEncode(unsigned char*& cursor) {
    // Writes the length stored by the latest Length call; nothing is recomputed here.
    BerHdr(cursor);
    OSListIterator it(&children);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<ASN1Type*>(o)->BerEncode(cursor);
}
