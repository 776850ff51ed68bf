#pragma once
// PERStream: the aligned PER codec (X.691) of the H.323 stack. It encodes an
// Asn value into a caller's byte buffer and decodes a byte buffer into an
// Asn value, driven by the value's module table. A stream belongs to one
// call on one thread; it never owns or allocates the buffer. Errors are not
// thrown: the first failure keeps its text and offset, and Encode and Decode
// return minus that offset.
//
// Where this codec departs from X.691, it does so on purpose, because the
// PBX and the peers of this system code the same way: an unconstrained
// INTEGER is coded as an unsigned number (128 to 255 in one octet, a
// negative value in four); a BIT STRING is never octet-aligned; an OCTET
// STRING of a fixed size of one or two octets is aligned; a restricted
// string is aligned when its upper bound is 3 or more, a BMPString always;
// an OBJECT IDENTIFIER's length is one octet (0 to 255); the extension
// bit map of a SEQUENCE ends after its last present addition.

#include "h323/Asn.h"

#include <cstdint>

class PERStream {
public:
    PERStream(unsigned char* buffer, int size);
    ~PERStream() = default;
    PERStream(const PERStream&) = delete;
    PERStream& operator=(const PERStream&) = delete;

    // Encodes the value from the start of the buffer; the bytes written, or
    // minus the offset of the failure (logged "PER Error %s").
    int Encode(const Asn& value);
    // Decodes the buffer into value, a root value of the expected type; the
    // whole bytes read, or minus the offset of the failure.
    int Decode(Asn& value);

    // Back to the start of the buffer; the error stays.
    void Init();
    // Pads to a byte and returns the length written.
    int CompleteEncoding();
    int GetOffset() const { return static_cast<int>(cursor - buffer); }
    // Moves to a byte offset; beyond the buffer is the error "Read underrun".
    void SetOffset(int offset);

    // The result of this stream's Encode or Decode, where a failure at
    // offset 0 (returned as 0) becomes -1, so that every failure is negative.
    int Result(int coded) const { return error != nullptr && coded >= 0 ? -1 : coded; }

    // The text of the first failure, null after a call that succeeded.
    const char* Error() const { return error; }
    int ErrorAt() const { return errorAt; }
    int Length() const { return length; }

    // Bit and octet primitives. Bits fill each byte from its most
    // significant end; octet operations align first.
    void WriteBits(uint32_t bits, int count) {
        // Most fields are a few bits that stay within the current byte.
        if (count > 0 && count <= freeBits && remaining > 0) {
            if (freeBits == 8)
                *cursor = 0;
            freeBits -= count;
            *cursor = static_cast<unsigned char>(*cursor | ((bits & ((1u << count) - 1u)) << freeBits));
            if (freeBits == 0)
                NextByte();
            return;
        }
        WriteSpanning(bits, count);
    }
    uint32_t ReadBits(int count) {
        if (count > 0 && count <= freeBits && remaining > 0) {
            freeBits -= count;
            uint32_t bits = (static_cast<uint32_t>(*cursor) >> freeBits) & ((1u << count) - 1u);
            if (freeBits == 0)
                NextByte();
            return bits;
        }
        return ReadSpanning(count);
    }
    // Finishes the current byte: an encoder pads it with zero bits, a
    // decoder skips its rest.
    void AlignWrite() {
        // The free bits were cleared when the byte was begun.
        if (freeBits != 8) {
            if (remaining > 0)
                NextByte();
            else
                Fail("Write underrun");
        }
    }
    void AlignRead() {
        if (freeBits != 8) {
            if (remaining > 0)
                NextByte();
            else
                Fail("Write overrun");
        }
    }
    void Write(unsigned char byte);
    void Write(const unsigned char* bytes, int count);
    bool Read(unsigned char& byte);
    // Points bytes at count bytes inside the buffer.
    bool Read(const unsigned char*& bytes, int count);

    // Bounds of what one decoding may build, against hostile input: values
    // nested deeper than this, or more values than a buffer of the size
    // could honestly carry, fail the decoding.
    static constexpr int kMaxDepth = 64;
    // An extension addition or alternative is wrapped in at most this many
    // bytes, as the PBX's decoder reads it.
    static constexpr int kOpenTypeSize = 1600;

private:
    struct Rule;

    void Fail(const char* text);
    bool Failed() const { return error != nullptr; }
    bool Enter() {
        if (depth >= kMaxDepth) {
            Fail("nesting too deep!");
            return false;
        }
        ++depth;
        return true;
    }
    // The bit fields that end in or beyond the next byte, and the bit
    // by bit forms that run into the end of the buffer.
    void WriteSpanning(uint32_t bits, int count);
    uint32_t ReadSpanning(int count);
    void WriteEach(uint32_t bits, int count);
    uint32_t ReadEach(int count);
    void NextByte() {
        ++cursor;
        --remaining;
        freeBits = 8;
    }
    void Start();

    // Whole numbers and lengths.
    void EncodeConstrained(int64_t value, int64_t lb, int64_t ub);
    int64_t DecodeConstrained(int64_t lb, int64_t ub);
    // A range above 65536: the octet count, then the octets.
    void EncodeWide(uint64_t offset, uint64_t range);
    uint64_t DecodeWide(uint64_t range);
    void EncodeUnbounded(uint32_t length);
    uint32_t DecodeUnbounded();
    // An unconstrained whole number: its octet count, then the octets; false
    // after a failure, also for a value above 32 bits.
    bool DecodeWhole(uint32_t& number);
    void EncodeLength(uint32_t length, const Rule& rule);
    uint32_t DecodeLength(const Rule& rule);
    void EncodeSmall(uint32_t value);
    uint32_t DecodeSmall();
    void WriteOctets(uint64_t value, int octets);
    uint64_t ReadOctets(int octets);

    // Values, by kind.
    void EncodeValue(const Asn& value);
    void DecodeValue(Asn& value);
    void EncodeInteger(const Asn& value, const Rule& rule);
    void DecodeInteger(Asn& value, const Rule& rule);
    void EncodeEnumerated(const Asn& value, const Rule& rule);
    void DecodeEnumerated(Asn& value, const Rule& rule);
    void EncodeBitString(const Asn& value, const Rule& rule);
    void DecodeBitString(Asn& value, const Rule& rule);
    void EncodeOctetString(const Asn& value, const Rule& rule);
    void DecodeOctetString(Asn& value, const Rule& rule);
    // SEQUENCE and CHOICE take nothing but their type record.
    void EncodeSequence(const Asn& value, const AsnRef* type);
    void DecodeSequence(Asn& value, const AsnRef* type);
    void EncodeSequenceOf(const Asn& value, const Rule& rule);
    void DecodeSequenceOf(Asn& value, const Rule& rule);
    void EncodeChoice(const Asn& value, const AsnRef* type);
    void DecodeChoice(Asn& value, const AsnRef* type);
    // The kinds with bounds, a charset or an extensible constraint.
    void EncodeRuled(const Asn& value);
    void DecodeRuled(Asn& value);
    // The component records of a SEQUENCE, null (after a failure) when they
    // lie outside the module's table.
    const AsnField* Components(const AsnModule* module, const AsnRef* type);
    void EncodeObjectIdentifier(const Asn& value);
    void DecodeObjectIdentifier(Asn& value);
    void EncodeString(const Asn& value, const Rule& rule);
    void DecodeString(Asn& value, const Rule& rule);
    void EncodeBMPString(const Asn& value, const Rule& rule);
    void DecodeBMPString(Asn& value, const Rule& rule);
    // An extension addition: the value encoded apart, then its length and bytes.
    void EncodeOpen(const Asn& value);
    // Decodes an addition known to the table inside its length, then moves to its end.
    void DecodeOpen(Asn& parent, int index, bool known);
    // An alternative unknown to the table, sent on as it came: its index
    // and the bytes of its open type, kept in an untyped open-type child.
    void EncodeUnknown(const Asn& alternative, int roots);
    void DecodeUnknown(Asn& parent, int index);
    Asn* NewChild(Asn& parent, int index);
    Asn* NewChild(Asn& parent, int index, const AsnField* record);

    unsigned char* buffer;
    int size;
    int length = 0;
    unsigned char* cursor;
    int remaining;
    int freeBits = 8;
    const char* error = nullptr;
    int errorAt = 0;
    int depth = 0;
    long budget = 0;
};
