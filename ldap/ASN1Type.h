#pragma once
// The directory layer's own BER codec (X.690, definite lengths only, as LDAP
// requires): one small class per ASN.1 type that LDAP uses. Each value knows
// its tag, its length octets and how to write itself; the decoding
// constructors read one value from received bytes and never past the end
// the caller gives. Values are built, encoded and decoded on the thread of
// the directory client that uses them; a sequence owns its children.
//
// Encoding a message: build the tree, call Length() on the root (which
// recomputes every constructed value's length bottom-up), then BerEncode()
// writes it depth-first into a buffer of exactly that size.

#include "kernel/OSLink.h"

#include <cstdint>
#include <string>

class ASN1Type : public OSListObj {
public:
    static constexpr unsigned char kBoolean = 0x01;
    static constexpr unsigned char kInteger = 0x02;
    static constexpr unsigned char kOctetString = 0x04;
    static constexpr unsigned char kNull = 0x05;
    static constexpr unsigned char kEnumerated = 0x0A;
    static constexpr unsigned char kSequence = 0x30;
    static constexpr unsigned char kSet = 0x31;

    explicit ASN1Type(unsigned char tag) : tag(tag) {}
    ~ASN1Type() override = default;
    ASN1Type(const ASN1Type&) = delete;
    ASN1Type& operator=(const ASN1Type&) = delete;

    // Writes the whole value at the cursor and advances it.
    virtual void BerEncode(unsigned char*& cursor) = 0;
    // The whole encoded size: tag, length octets and content.
    virtual unsigned long Length();

    // Stores the content length and computes its length octets.
    void SetLength(unsigned long length);
    // Writes the tag and the length octets; the number of length octets.
    int BerHdr(unsigned char*& cursor);
    // The number of length octets that begin at p.
    static int GetLenLen(const unsigned char* p);
    // Decodes the length octets at p, none of them at or past end, into this
    // value. False, with the length unchanged, for the indefinite form, for
    // five or more octets and for octets past end.
    bool GetLen(const unsigned char* p, const unsigned char* end);
    // False once decoding found a format error or an escaped text was bad.
    bool IsValid() const { return valid; }

    // One tag and length read from received bytes.
    struct Header {
        unsigned char tag = 0;
        unsigned long length = 0;           // content octets
        const unsigned char* content = nullptr;
        const unsigned char* end = nullptr; // just past the content
    };
    // Reads the tag and length at the cursor and moves the cursor to the
    // content. False (cursor unchanged) when they, or the content they
    // announce, do not fit before end.
    static bool ReadHeader(const unsigned char*& cursor, const unsigned char* end, Header& out);

    unsigned char tag;
    uint32_t lenLen = 1;            // 1 to 5
    uint32_t contentLength = 0;
    unsigned char lenOctets[5] = {0};

protected:
    // Reads this value's own tag and length at the cursor, marking the value
    // invalid when they do not fit; the cursor then stands at the content.
    bool DecodeHeader(const unsigned char*& cursor, const unsigned char* end);

    bool valid = true;
};

class ASN1Null : public ASN1Type {
public:
    ASN1Null() : ASN1Type(kNull) {}
    void BerEncode(unsigned char*& cursor) override;
};

// INTEGER, and the base of ENUMERATED and BOOLEAN, which encode alike.
class ASN1Integer : public ASN1Type {
public:
    explicit ASN1Integer(int value, unsigned char tag = kInteger);
    // Accepts the tags of BOOLEAN, INTEGER and ENUMERATED with 1 to 4 content
    // octets, read big-endian and sign-extended.
    ASN1Integer(const unsigned char*& cursor, const unsigned char* end);
    void BerEncode(unsigned char*& cursor) override;
    bool operator==(const ASN1Integer& other) const { return value == other.value; }

    int32_t value = 0;
    unsigned char content[4] = {0};
};

class ASN1Enumerated : public ASN1Integer {
public:
    explicit ASN1Enumerated(int value) : ASN1Integer(value, kEnumerated) {}
};

class ASN1Boolean : public ASN1Integer {
public:
    explicit ASN1Boolean(int value) : ASN1Integer(value != 0 ? 1 : 0, kBoolean) {}
};

// OCTET STRING unless retagged; holds its own copy of the bytes with a NUL
// after them, so that a text can be handed out as a C string.
class ASN1String : public ASN1Type {
public:
    // The text's bytes without terminator. With escaped set, a backslash and
    // two hexadecimal digits stand for one byte (a directory filter value);
    // a backslash without them makes the value invalid.
    ASN1String(const char* text, int escaped);
    ASN1String(const unsigned char* data, unsigned long size);
    // Accepts any tag, which the value keeps.
    ASN1String(const unsigned char*& cursor, const unsigned char* end);
    void BerEncode(unsigned char*& cursor) override;

    char* Text() { return bytes.data(); }
    unsigned long Size() const { return bytes.size(); }
    // Hands the bytes over, leaving the value empty.
    std::string Take() { return std::move(bytes); }

private:
    void Unescape(const char* text);

    std::string bytes;
};

// SEQUENCE unless retagged; owns its children and writes them in order.
class ASN1Sequence : public ASN1Type {
public:
    ASN1Sequence() : ASN1Type(kSequence), children(1) {}
    explicit ASN1Sequence(unsigned char tag) : ASN1Type(tag), children(1) {}
    // Appends a child, which the sequence then owns; null is fatal.
    void Add2Seq(ASN1Type* child);
    unsigned long Length() override;
    void BerEncode(unsigned char*& cursor) override;

    OSIndirectList children;
};

class ASN1Set : public ASN1Sequence {
public:
    ASN1Set() : ASN1Sequence(kSet) {}
};
