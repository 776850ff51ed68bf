/*
 * Encodes trees of Asn values into aligned PER and decodes them back, steered by the type and
 * component records each value carries. Encode and Decode reset the stream and enter EncodeValue
 * or DecodeValue, which choose by kind and recurse into the children; a Rule gathers the
 * constraint that applies to one value. All methods share one position: cursor, the octets
 * remaining from it, and freeBits, the unused bits of the octet at cursor, where 8 means a byte
 * boundary. The first failure sticks, so results must not be used before Failed has been tested.
 * Encoder and decoder have to align at the same places.
 */
#include "h323/PERStream.h"

#include "kernel/OSConsole.h"

#include <cstdio>
#include <cstring>

namespace {

// The two-octet length form has 14 bits for the count, and 2^14 - 1 is 16383. EncodeUnbounded
// refuses anything longer.
constexpr uint32_t kUnboundedLimit = 16383;  // no fragmentation

// The alphabets of the restricted strings without a permitted alphabet of
// their own, each in code order.
struct Alphabet {
    // Not a C string: the IA5 and general alphabets contain code 0, so only count tells where the
    // characters end.
    const char* chars;
    int count;
};

// The order matters, because positions are sent for this alphabet: its 11 characters take 4 bits,
// and '9' is code 57, which does not fit in 4. A space goes as 0 and '5' as 6.
const char kNumeric[] = " 0123456789";
const char kPrintable[] = " '()+,-./0123456789:=?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// One char for each code, so that an alphabet made of consecutive codes is just a pointer into
// this table and a count.
struct AllCodes {
    char chars[256];
    AllCodes() {
        for (int i = 0; i < 256; ++i)
            chars[i] = static_cast<char>(i);
    }
};
const AllCodes kAllCodes;

Alphabet DefaultAlphabet(AsnType kind) {
    switch (kind) {
    case ASN_NUMERIC_STRING: return {kNumeric, sizeof kNumeric - 1};
    case ASN_PRINTABLE_STRING: return {kPrintable, sizeof kPrintable - 1};
    // Codes 32 to 126, from the space to the tilde.
    case ASN_VISIBLE_STRING: return {kAllCodes.chars + 32, 95};
    case ASN_IA5_STRING: return {kAllCodes.chars, 128};
    case ASN_GENERAL_STRING: return {kAllCodes.chars, 256};
    default: return {nullptr, 0};
    }
}

// The least b with 2^b >= range.
int BitsFor(uint64_t range) { return range <= 1 ? 0 : 64 - __builtin_clzll(range - 1); }

// The fewest octets that hold value, at least one.
int OctetsFor(uint64_t value) {
    // The limit of 8 also keeps the shift below 64 bits, where it would be undefined. 0 and 255
    // give 1, 256 gives 2.
    int octets = 1;
    while (octets < 8 && (value >> (8 * octets)) != 0)
        ++octets;
    return octets;
}

// Bits per character of an alphabet: rounded up to 1, 2, 4, 8, 16 or 32.
int CharBits(int count) {
    // 11 characters need 4 bits and keep 4; 95 need 7 and get 8. An alphabet of one character or
    // none gives 0, which the string methods refuse before they look at its last character.
    int bits = BitsFor(static_cast<uint64_t>(count));
    if (bits == 0)
        return 0;
    int rounded = 1;
    while (rounded < bits)
        rounded *= 2;
    return rounded;
}

int Position(const Alphabet& alphabet, unsigned char c) {
    for (int i = 0; i < alphabet.count; ++i) {
        if (static_cast<unsigned char>(alphabet.chars[i]) == c)
            return i;
    }
    return -1;
}

// An alternative beyond those of its CHOICE's table that a decoder kept as
// it came: an untyped open type holding the alternative's encoding.
bool IsUnknownAlternative(const Asn& child) {
    // These are the marks of what DecodeUnknown builds with Asn::Alloc. They let EncodeChoice send
    // such a child again instead of refusing its tag as too big.
    return child.Kind() == ASN_OPEN_TYPE && child.Module() == nullptr && child.TypeRecord() == nullptr &&
           child.FieldRecord() == nullptr;
}

// Writes number in decimal at out (room for 10 digits): the digit count.
int WriteDecimal(char* out, uint32_t number) {
    char digits[10];
    // The digits come out lowest first and are turned round below. The loop runs at least once, so
    // 0 is written as "0".
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    for (int i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

}  // namespace

// What the codec needs of a value's type: its type record or, for a
// component written inline, the parts of the component record.
struct PERStream::Rule {
    const AsnModule* module = nullptr;
    const AsnRef* type = nullptr;
    AsnType kind = ASN_OPEN_TYPE;
    bool extensible = false;
    bool constrained = false;
    int charset = 0;
    int64_t lb = 0;
    int64_t ub = ASN_UNBOUNDED;

    explicit Rule(const Asn& value) : module(value.Module()), type(value.TypeRecord()), kind(value.Kind()) {
        // A value's own type record takes precedence. A component record supplies the bounds only
        // when the component is written inline; a reference to a type is looked at again below,
        // for SEQUENCE OF and SET OF alone.
        if (type != nullptr) {
            Bounds(type->extensible, type->constrained, type->charset, type->lowerBound, type->upperBound);
        } else if (value.FieldRecord() != nullptr && value.FieldRecord()->kind != ASN_TYPE_REF) {
            const AsnField* f = value.FieldRecord();
            Bounds(f->extensible, f->constrained, f->charset, f->lowerBound, f->upperBound);
        }
        // A SEQUENCE OF narrowed by the component that refers to it.
        const AsnField* f = value.FieldRecord();
        if ((kind == ASN_SEQUENCE_OF || kind == ASN_SET_OF) && f != nullptr && f->kind == ASN_TYPE_REF &&
            f->constrained)
            Bounds(f->extensible, true, charset, f->lowerBound, f->upperBound);
    }

    void Bounds(uint8_t ext, uint8_t con, uint8_t cs, int32_t lower, uint32_t upper) {
        extensible = ext != 0;
        constrained = con != 0;
        charset = cs;
        // The lower bound is kept even when constrained is off: that is how an INTEGER with only a
        // lower bound arrives, and EncodeInteger and DecodeInteger count from it. Both bounds are
        // held in 64 bits so that 4294967295 fits and ub - lb cannot overflow.
        lb = lower;
        ub = constrained ? int64_t{upper} : int64_t{ASN_UNBOUNDED};
    }

    // A count or length within the SIZE constraint.
    bool Fits(int64_t n) const { return !constrained || (n >= lb && n <= ub); }
};

// A null buffer or a negative size makes a stream of no octets, so the first attempt to write or
// read reports an overrun or underrun and touches no memory.
PERStream::PERStream(unsigned char* buffer, int size)
    : buffer(buffer), size(size < 0 || buffer == nullptr ? 0 : size), cursor(buffer), remaining(this->size) {}

// Rewinds the position only. The error, the length and the nesting depth are cleared by Start.
void PERStream::Init() {
    cursor = buffer;
    remaining = size;
    freeBits = 8;
}

void PERStream::Start() {
    Init();
    error = nullptr;
    errorAt = 0;
    length = 0;
    depth = 0;
}

void PERStream::Fail(const char* text) {
    // Later errors are usually consequences of the first, so the first text and its offset are
    // kept. Only the pointer is stored; the texts passed here are literals, and EncodeOpen copies
    // the pointer from one stream to another.
    if (error != nullptr)
        return;
    error = text;
    errorAt = GetOffset();
}

int PERStream::CompleteEncoding() {
    // A last octet that is only partly used counts as a whole one: 11 bits give a length of 2.
    if (freeBits != 8)
        AlignWrite();
    length = GetOffset();
    return length;
}

void PERStream::SetOffset(int offset) {
    // An offset equal to size is allowed: DecodeOpen lands there when an open type is the last
    // thing in the buffer.
    if (offset < 0 || offset > size) {
        Fail("Read underrun");
        return;
    }
    cursor = buffer + offset;
    remaining = size - offset;
    freeBits = 8;
}

int PERStream::Encode(const Asn& value) {
    Start();
    EncodeValue(value);
    if (Failed()) {
        if (Console != nullptr)
            Console->Print("PER Error %s", error);
        return -errorAt;
    }
    return CompleteEncoding();
}

int PERStream::Decode(Asn& value) {
    // The budget set below grows with the input: 100 octets allow 16 * 100 + 1024 = 2624 values.
    // NewChild and DecodeUnknown draw on it.
    Start();
    // Every value read costs at least a bit, save those of no content; a
    // few of those per byte is what an honest message holds.
    budget = 16L * size + 1024;
    DecodeValue(value);
    if (Failed()) {
        if (Console != nullptr)
            Console->Print("PER Error %s", error);
        return -errorAt;
    }
    return GetOffset();
}

// ---- bit primitives ---------------------------------------------------------

void PERStream::WriteSpanning(uint32_t bits, int count) {
    // The begun byte and the new bits gathered in one word (at most 7 + 32
    // bits), then stored a byte at a time; the last byte's free bits are zero.
    auto used = static_cast<unsigned>(8 - freeBits);
    unsigned total = used + static_cast<unsigned>(count);
    unsigned bytes = (total + 7) / 8;
    // WriteEach takes over what cannot be stored in one go. It returns at once for a count of 0
    // and, when the buffer is too short, stores what fits and then reports the overrun.
    if (count <= 0 || count > 32 || static_cast<int>(bytes) > remaining) {
        WriteEach(bits, count);
        return;
    }
    // At a byte boundary the octet at cursor has not been begun and may hold anything, so it is
    // not read.
    uint64_t word = used == 0 ? 0 : static_cast<uint64_t>(*cursor >> freeBits);
    uint64_t field = count == 32 ? bits : bits & ((1u << count) - 1u);
    // With 5 bits used and 6 new ones, total is 11 and bytes is 2: the 5 old bits move up by 6,
    // the new ones go below them, and a final shift by 5 pushes all 11 to the top of the 16. The
    // cursor then advances by one octet and freeBits becomes 5.
    word = ((word << count) | field) << (bytes * 8 - total);
    for (unsigned i = bytes; i-- > 0;) {
        cursor[i] = static_cast<unsigned char>(word);
        word >>= 8;
    }
    cursor += total / 8;
    remaining -= static_cast<int>(total / 8);
    freeBits = static_cast<int>(8 - total % 8);
}

uint32_t PERStream::ReadSpanning(int count) {
    auto used = static_cast<unsigned>(8 - freeBits);
    unsigned total = used + static_cast<unsigned>(count);
    unsigned bytes = (total + 7) / 8;
    if (count <= 0 || count > 32 || static_cast<int>(bytes) > remaining)
        return ReadEach(count);
    uint64_t word = 0;
    for (unsigned i = 0; i < bytes; ++i)
        word = (word << 8) | cursor[i];
    word >>= bytes * 8 - total;
    cursor += total / 8;
    remaining -= static_cast<int>(total / 8);
    freeBits = static_cast<int>(8 - total % 8);
    // The bits of the first octet that were read earlier are still at the top of word, and the
    // mask removes them. count is 1 to 32 here, so the shift stays within 32 to 63.
    return static_cast<uint32_t>(word & (~uint64_t{0} >> (64 - count)));
}

void PERStream::WriteEach(uint32_t bits, int count) {
    while (count > 0) {
        if (remaining <= 0) {
            Fail("Write overrun");
            return;
        }
        // The bits are or-ed in below, so an octet must be cleared when it is begun, or old buffer
        // content would show through.
        if (freeBits == 8)
            *cursor = 0;
        int take = count < freeBits ? count : freeBits;
        uint32_t part = (bits >> (count - take)) & ((1u << take) - 1u);
        *cursor = static_cast<unsigned char>(*cursor | (part << (freeBits - take)));
        freeBits -= take;
        count -= take;
        if (freeBits == 0) {
            ++cursor;
            --remaining;
            freeBits = 8;
        }
    }
}

uint32_t PERStream::ReadEach(int count) {
    uint32_t bits = 0;
    while (count > 0) {
        if (remaining <= 0) {
            Fail("Read underrun");
            return 0;
        }
        // At most what is left of the current octet is taken per turn, highest bits first. Reading
        // 6 bits with freeBits at 3 takes 3 from this octet and 3 from the next.
        int take = count < freeBits ? count : freeBits;
        uint32_t part = (static_cast<uint32_t>(*cursor) >> (freeBits - take)) & ((1u << take) - 1u);
        bits = (take == 32 ? 0 : bits << take) | part;
        freeBits -= take;
        count -= take;
        if (freeBits == 0) {
            ++cursor;
            --remaining;
            freeBits = 8;
        }
    }
    return bits;
}

void PERStream::Write(unsigned char byte) { Write(&byte, 1); }

void PERStream::Write(const unsigned char* bytes, int count) {
    // Alignment comes before the test of count, so writing no octets still moves to the next byte
    // boundary. EncodeObjectIdentifier reaches this with an empty content.
    AlignWrite();
    if (count <= 0 || Failed())
        return;
    if (remaining < count) {
        Fail("Write overrun");
        return;
    }
    std::memcpy(cursor, bytes, static_cast<std::size_t>(count));
    cursor += count;
    remaining -= count;
}

bool PERStream::Read(unsigned char& byte) {
    const unsigned char* at = nullptr;
    if (!Read(at, 1))
        return false;
    byte = *at;
    return true;
}

// Hands out a pointer into the buffer instead of a copy, so it is good only as long as the buffer
// is. The methods here that keep the octets copy them into the value at once.
bool PERStream::Read(const unsigned char*& bytes, int count) {
    AlignRead();
    if (Failed() || count < 0 || remaining < count) {
        Fail("Read underrun");
        return false;
    }
    bytes = cursor;
    cursor += count;
    remaining -= count;
    return true;
}

void PERStream::WriteOctets(uint64_t value, int octets) {
    for (int i = octets - 1; i >= 0; --i)
        WriteBits(static_cast<uint32_t>((value >> (8 * i)) & 0xFF), 8);
}

uint64_t PERStream::ReadOctets(int octets) {
    uint64_t value = 0;
    for (int i = 0; i < octets; ++i)
        value = (value << 8) | ReadBits(8);
    return value;
}

// ---- whole numbers and lengths ------------------------------------------------

inline void PERStream::EncodeConstrained(int64_t value, int64_t lb, int64_t ub) {
    // A range of a single value costs no bits; DecodeConstrained returns lb for it without
    // reading.
    if (ub <= lb)
        return;
    auto range = static_cast<uint64_t>(ub - lb) + 1;
    auto offset = static_cast<uint64_t>(value - lb);
    // Small ranges go as a bit field with no alignment. For 1..10 the range is 10, which takes 4
    // bits, and the value 3 is sent as its offset 2, 0010.
    if (range <= 255) {
        WriteBits(static_cast<uint32_t>(offset), BitsFor(range));
        return;
    }
    // A range of exactly 256 takes one aligned octet, one of 257 to 65536 takes two, whatever the
    // value.
    if (range <= 65536) {
        AlignWrite();
        int octets = range == 256 ? 1 : 2;
        if (freeBits == 8 && remaining >= octets) {
            // Whole octets at a byte boundary, in the buffer.
            if (octets == 2)
                *cursor++ = static_cast<unsigned char>(offset >> 8);
            *cursor++ = static_cast<unsigned char>(offset);
            remaining -= octets;
            return;
        }
        WriteBits(static_cast<uint32_t>(offset), 8 * octets);
        return;
    }
    EncodeWide(offset, range);
}

void PERStream::EncodeWide(uint64_t offset, uint64_t range) {
    // The number of octets goes first, itself as a constrained number. For 0..4294967295 at most 4
    // octets are possible, so the count takes 2 bits; the value 256 needs 2 octets and is sent as
    // 01, alignment, then 01 00.
    int octets = OctetsFor(offset);
    EncodeConstrained(octets, 1, (BitsFor(range) + 7) / 8);
    AlignWrite();
    WriteOctets(offset, octets);
}

inline int64_t PERStream::DecodeConstrained(int64_t lb, int64_t ub) {
    if (ub <= lb)
        return lb;
    // The result can lie above ub when the range does not use up its codes: for 1..10 the 4 bits
    // can hold 15, which comes back as 16. Callers therefore compare the result with their bound.
    auto range = static_cast<uint64_t>(ub - lb) + 1;
    if (range <= 255)
        return lb + ReadBits(BitsFor(range));
    if (range <= 65536) {
        AlignRead();
        int octets = range == 256 ? 1 : 2;
        if (freeBits == 8 && remaining >= octets) {
            uint32_t number = *cursor++;
            if (octets == 2)
                number = (number << 8) | *cursor++;
            remaining -= octets;
            return lb + number;
        }
        return lb + ReadBits(8 * octets);
    }
    return lb + static_cast<int64_t>(DecodeWide(range));
}

uint64_t PERStream::DecodeWide(uint64_t range) {
    // The same two steps as EncodeWide: the octet count as a constrained number from 1 up, then
    // that many octets from the next byte boundary.
    auto octets = static_cast<int>(DecodeConstrained(1, (BitsFor(range) + 7) / 8));
    AlignRead();
    return ReadOctets(octets);
}

void PERStream::EncodeUnbounded(uint32_t count) {
    // The leading bits tell the forms apart: 0 for a single octet up to 127, 10 for two octets. A
    // count of 300 is 0x012C and goes as 81 2C.
    AlignWrite();
    if (count <= 127) {
        WriteBits(count, 8);
        return;
    }
    if (count <= kUnboundedLimit) {
        WriteBits(0x8000u | count, 16);
        return;
    }
    Fail("unsupported length type!");
}

uint32_t PERStream::DecodeUnbounded() {
    AlignRead();
    uint32_t first = ReadBits(8);
    if ((first & 0x80) == 0)
        return first;
    if ((first & 0xC0) == 0x80)
        return ((first & 0x3F) << 8) | ReadBits(8);
    // First octets from 0xC0 up announce a fragmented length, which is not handled in either
    // direction.
    Fail("unsupported length type!");
    return 0;
}

void PERStream::EncodeLength(uint32_t count, const Rule& rule) {
    if (rule.constrained && rule.extensible) {
        bool inRoot = rule.Fits(count);
        WriteBits(inRoot ? 0 : 1, 1);
        if (!inRoot) {
            EncodeUnbounded(count);
            return;
        }
    }
    // For SIZE (1..8) a length of 3 goes as the offset 2 in 3 bits, and for a fixed size nothing
    // is written. With no upper bound, or one above 65535, the general form is used.
    if (rule.constrained && rule.ub <= 65535) {
        EncodeConstrained(count, rule.lb, rule.ub);
        return;
    }
    EncodeUnbounded(count);
}

uint32_t PERStream::DecodeLength(const Rule& rule) {
    // The order of the tests matters: the extension bit may be read only where EncodeLength writes
    // one, for a constraint that is also extensible.
    if (rule.constrained && rule.extensible && ReadBits(1) == 1)
        return DecodeUnbounded();
    if (rule.constrained && rule.ub <= 65535)
        return static_cast<uint32_t>(DecodeConstrained(rule.lb, rule.ub));
    return DecodeUnbounded();
}

void PERStream::EncodeSmall(uint32_t value) {
    // Seven bits for a value up to 63 leave the top bit 0, and that is the flag DecodeSmall reads
    // first. 64 goes as a 1 bit, then, aligned, the octet count 1 and the octet 0x40.
    if (value <= 63) {
        WriteBits(value, 7);
        return;
    }
    WriteBits(1, 1);
    int octets = OctetsFor(value);
    EncodeUnbounded(static_cast<uint32_t>(octets));
    WriteOctets(value, octets);
}

uint32_t PERStream::DecodeSmall() {
    if (ReadBits(1) == 0)
        return ReadBits(6);
    uint32_t octets = DecodeUnbounded();
    // More than 4 octets would not fit the 32-bit result.
    if (octets > 4) {
        Fail("unsupported length!");
        return 0;
    }
    return static_cast<uint32_t>(ReadOctets(static_cast<int>(octets)));
}

// ---- values ---------------------------------------------------------------------

void PERStream::EncodeValue(const Asn& value) {
    // A successful Enter is paired with the --depth at the end, so the cases must break and not
    // return, or the depth would creep up with each value.
    if (Failed() || !Enter())
        return;
    switch (value.Kind()) {
    case ASN_BOOLEAN: WriteBits(value.Flag() ? 1 : 0, 1); break;
    case ASN_NULL: break;
    case ASN_SEQUENCE: EncodeSequence(value, value.TypeRecord()); break;
    case ASN_CHOICE: EncodeChoice(value, value.TypeRecord()); break;
    default: EncodeRuled(value); break;
    }
    --depth;
}

inline void PERStream::EncodeRuled(const Asn& value) {
    Rule rule(value);
    switch (rule.kind) {
    case ASN_INTEGER: EncodeInteger(value, rule); break;
    case ASN_ENUMERATED: EncodeEnumerated(value, rule); break;
    case ASN_BIT_STRING: EncodeBitString(value, rule); break;
    // The content of an open type is already encoded, so it travels like an OCTET STRING: a length
    // and the octets as they are.
    case ASN_OCTET_STRING:
    case ASN_OPEN_TYPE: EncodeOctetString(value, rule); break;
    case ASN_SEQUENCE_OF:
    case ASN_SET_OF: EncodeSequenceOf(value, rule); break;
    case ASN_OBJECT_IDENTIFIER: EncodeObjectIdentifier(value); break;
    case ASN_NUMERIC_STRING:
    case ASN_PRINTABLE_STRING:
    case ASN_VISIBLE_STRING:
    case ASN_IA5_STRING:
    case ASN_GENERAL_STRING: EncodeString(value, rule); break;
    case ASN_BMP_STRING: EncodeBMPString(value, rule); break;
    default: Fail("Unhandled type!"); break;
    }
}

void PERStream::DecodeValue(Asn& value) {
    // AsnSentinel is shared by everything that finds no value, so it must not be decoded into.
    if (value.IsNull())
        Fail("Unhandled type!");
    if (Failed() || !Enter())
        return;
    switch (value.kind) {
    case ASN_BOOLEAN: value.value.flag = ReadBits(1) != 0; break;
    case ASN_NULL: break;
    case ASN_SEQUENCE: DecodeSequence(value, value.type); break;
    case ASN_CHOICE: DecodeChoice(value, value.type); break;
    default: DecodeRuled(value); break;
    }
    --depth;
}

void PERStream::DecodeRuled(Asn& value) {
    Rule rule(value);
    switch (rule.kind) {
    case ASN_INTEGER: DecodeInteger(value, rule); break;
    case ASN_ENUMERATED: DecodeEnumerated(value, rule); break;
    case ASN_BIT_STRING: DecodeBitString(value, rule); break;
    case ASN_OCTET_STRING:
    case ASN_OPEN_TYPE: DecodeOctetString(value, rule); break;
    case ASN_SEQUENCE_OF:
    case ASN_SET_OF: DecodeSequenceOf(value, rule); break;
    case ASN_OBJECT_IDENTIFIER: DecodeObjectIdentifier(value); break;
    case ASN_NUMERIC_STRING:
    case ASN_PRINTABLE_STRING:
    case ASN_VISIBLE_STRING:
    case ASN_IA5_STRING:
    case ASN_GENERAL_STRING: DecodeString(value, rule); break;
    case ASN_BMP_STRING: DecodeBMPString(value, rule); break;
    default: Fail("Unhandled type!"); break;
    }
}

Asn* PERStream::NewChild(Asn& parent, int index) { return NewChild(parent, index, parent.ComponentRecord(index)); }

Asn* PERStream::NewChild(Asn& parent, int index, const AsnField* record) {
    // The budget is spent before the child is made. It is what bounds elements of type NULL, which
    // take no bits: a short message could otherwise ask for as many of them as its count can
    // express. On null the caller decodes nothing and its loop stops on Failed.
    if (--budget < 0) {
        Fail("too many values!");
        return nullptr;
    }
    Asn& child = parent.AddChild(index, record);
    if (child.IsNull()) {
        Fail("Unhandled type!");
        return nullptr;
    }
    return &child;
}

void PERStream::EncodeInteger(const Asn& value, const Rule& rule) {
    // A range that does not go below 0 reads the 32 bits as unsigned, so
    // that (1..4294967295) holds its whole range.
    int64_t number = rule.constrained && rule.lb >= 0 ? int64_t{value.Unsigned()} : int64_t{value.Number()};
    if (!rule.constrained) {
        // Unconstrained, or with only a lower bound: the distance from the
        // bound (0 when there is none) as an unsigned number of octets.
        if (rule.lb != 0 && number < rule.lb) {
            Fail("INTEGER value out of range!");
            return;
        }
        // With a lower bound of 1 the value 300 goes as the distance 299: length 2, octets 01 2B.
        // Without a bound a negative number goes as its 32-bit pattern, -1 as four octets FF,
        // which DecodeInteger turns back into -1.
        auto unsignedValue = static_cast<uint32_t>(number - rule.lb);
        int octets = OctetsFor(unsignedValue);
        EncodeUnbounded(static_cast<uint32_t>(octets));
        WriteOctets(unsignedValue, octets);
        return;
    }
    bool inRange = number >= rule.lb && number <= rule.ub;
    // The extension bit precedes the value even when it is in range. An outside value follows as a
    // length and its 32-bit pattern, not as an offset from the bound.
    if (rule.extensible) {
        WriteBits(inRange ? 0 : 1, 1);
        if (!inRange) {
            auto unsignedValue = static_cast<uint32_t>(number);
            int octets = OctetsFor(unsignedValue);
            EncodeUnbounded(static_cast<uint32_t>(octets));
            WriteOctets(unsignedValue, octets);
            return;
        }
    }
    if (!inRange) {
        Fail("INTEGER value out of range!");
        return;
    }
    EncodeConstrained(number, rule.lb, rule.ub);
}

void PERStream::DecodeInteger(Asn& value, const Rule& rule) {
    // A value outside an extensible constraint comes after a one bit, in
    // the form of an unconstrained number.
    if (rule.constrained && !(rule.extensible && ReadBits(1) == 1)) {
        int64_t number = DecodeConstrained(rule.lb, rule.ub);
        if (Failed())
            return;
        // A range that is not a power of two leaves codes above its bound.
        if (number > rule.ub) {
            Fail("INTEGER value out of range!");
            return;
        }
        // Values above INT32_MAX are kept as their bit pattern, 4294967295 as -1; read through
        // Unsigned, as EncodeInteger does for such ranges, they come back whole.
        value.value.number = static_cast<int32_t>(number);
        return;
    }
    uint32_t number = 0;
    if (!DecodeWhole(number))
        return;
    if (rule.constrained) {
        value.value.number = static_cast<int32_t>(number);
        return;
    }
    // The distance from a lower bound: the sum must stay a value the
    // encoder can send again.
    int64_t sum = int64_t{number} + rule.lb;
    if (rule.lb != 0 && sum > INT32_MAX) {
        Fail("INTEGER value out of range!");
        return;
    }
    // Without a lower bound the sum is just the number read, so the full 32 bits pass through.
    value.value.number = static_cast<int32_t>(static_cast<uint32_t>(sum));
}

bool PERStream::DecodeWhole(uint32_t& number) {
    uint32_t octets = DecodeUnbounded();
    if (Failed())
        return false;
    if (octets > static_cast<uint32_t>(remaining)) {
        Fail("Read underrun");
        return false;
    }
    // A length of 0 yields 0. The octets 00 00 00 01 2C are accepted as 300 although there are
    // five, since the test looks at the number gathered so far and not at the count.
    number = 0;
    for (uint32_t i = 0; i < octets; ++i) {
        // Leading zero octets are harmless; a value above 32 bits is not held.
        if ((number >> 24) != 0) {
            Fail("INTEGER value out of range!");
            return false;
        }
        number = (number << 8) | ReadBits(8);
    }
    return !Failed();
}

void PERStream::EncodeEnumerated(const Asn& value, const Rule& rule) {
    if (rule.type == nullptr) {
        Fail("Unhandled type!");
        return;
    }
    int64_t index = value.Number();
    // For an ENUMERATED, optionalCount is used as the number of root values. The value itself is a
    // position: root values come first, additions follow from roots upwards.
    int64_t roots = rule.type->optionalCount;
    if (rule.extensible) {
        bool addition = index >= roots;
        WriteBits(addition ? 1 : 0, 1);
        // With 3 root values the value 4 is the second addition: a 1 bit, then the small number 1.
        if (addition) {
            EncodeSmall(static_cast<uint32_t>(index - roots));
            return;
        }
    }
    if (index < 0 || index >= roots) {
        Fail("value too big!");
        return;
    }
    EncodeConstrained(index, 0, roots - 1);
}

void PERStream::DecodeEnumerated(Asn& value, const Rule& rule) {
    if (rule.type == nullptr) {
        Fail("Unhandled type!");
        return;
    }
    int64_t roots = rule.type->optionalCount;
    if (rule.extensible && ReadBits(1) == 1) {
        // An addition, known or not, stays above every root value.
        int64_t addition = roots + int64_t{DecodeSmall()};
        if (Failed())
            return;
        if (addition > INT32_MAX) {
            Fail("value too big!");
            return;
        }
        value.value.number = static_cast<int32_t>(addition);
        return;
    }
    int64_t index = DecodeConstrained(0, roots - 1);
    if (Failed())
        return;
    // 5 root values take 3 bits, so the codes 5 to 7 can arrive without meaning anything.
    if (index >= roots) {
        Fail("value too big!");
        return;
    }
    value.value.number = static_cast<int32_t>(index);
}

void PERStream::EncodeBitString(const Asn& value, const Rule& rule) {
    int bits = value.Length();
    if (!rule.Fits(bits)) {
        Fail("BitString length out of range!");
        return;
    }
    EncodeLength(static_cast<uint32_t>(bits), rule);
    const unsigned char* bytes = value.Bytes();
    for (int i = 0; i < bits / 8; ++i)
        WriteBits(bytes[i], 8);
    // The last bits sit at the top of their octet in memory. For a string of 10 bits, one whole
    // octet goes out and then the top 2 bits of the second, moved down for WriteBits.
    if (bits % 8 != 0)
        WriteBits(static_cast<uint32_t>(bytes[bits / 8]) >> (8 - bits % 8), bits % 8);
}

void PERStream::DecodeBitString(Asn& value, const Rule& rule) {
    uint32_t bits = DecodeLength(rule);
    if (Failed())
        return;
    if (!rule.Fits(bits)) {
        Fail("BitString length out of range!");
        return;
    }
    // Tested before anything is reserved, so that a false length cannot demand more memory than
    // the buffer could fill.
    if (static_cast<int64_t>(bits) > int64_t{remaining} * 8) {
        Fail("Read underrun");
        return;
    }
    int count = static_cast<int>((bits + 7) / 8);
    unsigned char* bytes = value.ReserveBytes(count, static_cast<int>(bits));
    for (uint32_t i = 0; i < bits / 8; ++i)
        bytes[i] = static_cast<unsigned char>(ReadBits(8));
    // The counterpart of the encoder's shift: the rest moves back to the top of the octet and its
    // unused low bits are 0.
    if (bits % 8 != 0)
        bytes[bits / 8] = static_cast<unsigned char>(ReadBits(static_cast<int>(bits % 8)) << (8 - bits % 8));
}

void PERStream::EncodeOctetString(const Asn& value, const Rule& rule) {
    int count = value.Length();
    if (!rule.Fits(count)) {
        Fail("OctetString length out of range!");
        return;
    }
    EncodeLength(static_cast<uint32_t>(count), rule);
    // Write aligns, so an empty string must not reach it: DecodeOctetString does not align for one
    // either, and the two would part.
    if (count > 0)
        Write(value.Bytes(), count);
}

void PERStream::DecodeOctetString(Asn& value, const Rule& rule) {
    uint32_t count = DecodeLength(rule);
    if (Failed())
        return;
    if (!rule.Fits(count)) {
        Fail("OctetString length out of range!");
        return;
    }
    const unsigned char* bytes = nullptr;
    if (count > 0 && !Read(bytes, static_cast<int>(count)))
        return;
    // Reserved only once Read has shown that the octets are there. They are copied because bytes
    // points into the stream's buffer.
    unsigned char* copy = value.ReserveBytes(static_cast<int>(count), static_cast<int>(count));
    if (count > 0)
        std::memcpy(copy, bytes, count);
}

inline const AsnField* PERStream::Components(const AsnModule* module, const AsnRef* type) {
    int count = type->rootCount + type->extensionCount;
    // No components is not an error but also gives null, so callers must test Failed and not the
    // pointer.
    if (count == 0)
        return nullptr;
    // Field indexes start at 1, with 0 for none, so the last index may equal fieldCount: a
    // firstField of 5 with 3 components uses records 5 to 7.
    if (module == nullptr || type->firstField == 0 || type->firstField + count - 1 > module->fieldCount) {
        Fail("Unhandled type!");
        return nullptr;
    }
    return &module->fields[type->firstField];
}

void PERStream::EncodeSequence(const Asn& value, const AsnRef* type) {
    if (type == nullptr) {
        Fail("Unhandled type!");
        return;
    }
    const AsnField* records = Components(value.Module(), type);
    if (Failed())
        return;
    // The parts go out in this order: the extension bit, one presence bit per OPTIONAL root
    // component, the root values, and then, if there are additions, their bit map and their
    // values. The presence bits come before any value, so the children must be known beforehand.
    int roots = type->rootCount;
    int additions = type->extensionCount;
    // The first child of each component index and the last addition
    // present, found in one walk of the children (beyond kIndexed
    // components, by asking the value).
    constexpr int kIndexed = 64;
    const int indexedCount = roots + additions < kIndexed ? roots + additions : kIndexed;
    const Asn* indexed[kIndexed];
    for (int i = 0; i < indexedCount; ++i)
        indexed[i] = nullptr;
    int lastAddition = -1;
    OSListIterator it(const_cast<OSLinkList*>(&value.children));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        const auto* child = static_cast<const Asn*>(obj);
        int tag = child->tag;
        // With several children of one tag the first is sent. A child whose tag lies beyond both
        // root and additions is not sent at all.
        if (tag >= 0 && tag < indexedCount && indexed[tag] == nullptr)
            indexed[tag] = child;
        if (tag >= roots && tag - roots < additions && tag - roots > lastAddition)
            lastAddition = tag - roots;
    }
    // An absent component comes back as AsnSentinel, so the code below can ask IsNull in place of
    // testing pointers.
    auto component = [&](int index) -> const Asn& {
        if (index < indexedCount)
            return indexed[index] != nullptr ? *indexed[index] : AsnSentinel;
        return value.Get(index);
    };
    if (type->extensible)
        WriteBits(lastAddition >= 0 ? 1 : 0, 1);
    for (int i = 0; i < roots; ++i) {
        if (records[i].optional)
            WriteBits(component(i).IsNull() ? 0 : 1, 1);
    }
    for (int i = 0; i < roots && !Failed(); ++i) {
        const Asn& child = component(i);
        if (child.IsNull()) {
            if (!records[i].optional)
                Fail("missing mandatory field!");
            continue;
        }
        EncodeValue(child);
    }
    if (lastAddition < 0 || Failed())
        return;
    // This is the length of the bit map less one, since a map is never empty. With additions 0 and
    // 2 present, 2 is sent and then the bits 101; later additions that are absent are not
    // mentioned.
    EncodeSmall(static_cast<uint32_t>(lastAddition));
    for (int j = 0; j <= lastAddition; ++j)
        WriteBits(component(roots + j).IsNull() ? 0 : 1, 1);
    for (int j = 0; j <= lastAddition && !Failed(); ++j) {
        const Asn& child = component(roots + j);
        // Each addition is wrapped with its length, which lets a receiver that does not know it
        // step over it.
        if (!child.IsNull())
            EncodeOpen(child);
    }
}

void PERStream::DecodeSequence(Asn& value, const AsnRef* type) {
    if (type == nullptr) {
        Fail("Unhandled type!");
        return;
    }
    bool extended = type->extensible && ReadBits(1) == 1;
    // The presence bits of the OPTIONAL root components, in table order.
    constexpr int kMaxOptional = 128;
    bool present[kMaxOptional];
    if (type->optionalCount > kMaxOptional) {
        Fail("Unhandled type!");
        return;
    }
    // Up to 32 bits are read at a time, so 40 optional components take a read of 32 and one of 8.
    // The first component is the highest bit of its group.
    for (int k = 0; k < type->optionalCount; k += 32) {
        int n = type->optionalCount - k < 32 ? type->optionalCount - k : 32;
        uint32_t bits = ReadBits(n);
        for (int j = 0; j < n; ++j)
            present[k + j] = ((bits >> (n - 1 - j)) & 1u) != 0;
    }
    const AsnField* records = Components(value.module, type);
    int optional = 0;
    for (int i = 0; i < type->rootCount && !Failed(); ++i) {
        const AsnField* record = &records[i];
        // optional counts the OPTIONAL records met so far and not the children made; it moves on
        // for an absent one as well, which keeps it in step with the presence bits.
        if (record->optional && (optional >= type->optionalCount || !present[optional++]))
            continue;
        if (Asn* child = NewChild(value, i, record))
            DecodeValue(*child);
    }
    if (!extended || Failed())
        return;
    uint32_t count = DecodeSmall() + 1;
    if (Failed())
        return;
    // The bit map cannot be longer than what is left of the buffer.
    if (count > static_cast<uint32_t>(remaining) * 8 + static_cast<uint32_t>(freeBits)) {
        Fail("Read underrun");
        return;
    }
    constexpr uint32_t kMaxAdditions = 256;
    bool marked[kMaxAdditions];
    for (uint32_t j = 0; j < count; ++j) {
        bool bit = ReadBits(1) != 0;
        // The map may be longer than the array as long as the bits past it are 0; a bit set there
        // is an error and not silently lost.
        if (j < kMaxAdditions)
            marked[j] = bit;
        else if (bit)
            Fail("Extension overrun");
    }
    AlignRead();
    // An addition within the type's table is decoded. One beyond it comes from a newer definition,
    // and DecodeOpen skips it by its length.
    for (uint32_t j = 0; j < count && j < kMaxAdditions && !Failed(); ++j) {
        if (marked[j])
            DecodeOpen(value, type->rootCount + static_cast<int>(j), j < type->extensionCount);
    }
}

void PERStream::EncodeSequenceOf(const Asn& value, const Rule& rule) {
    // The count precedes the elements on the wire, so the list is walked once just to count.
    const OSLinkList& elements = value.children;
    int count = 0;
    for (const OSLink* link = elements.next; link != &elements; link = link->next)
        ++count;
    if (!rule.Fits(count)) {
        Fail("SequenceOf count out of range!");
        return;
    }
    EncodeLength(static_cast<uint32_t>(count), rule);
    OSListIterator it(const_cast<OSLinkList*>(&value.children));
    for (OSListObj* obj; !Failed() && (obj = it.Next()) != nullptr;)
        EncodeValue(*static_cast<const Asn*>(obj));
}

void PERStream::DecodeSequenceOf(Asn& value, const Rule& rule) {
    uint32_t count = DecodeLength(rule);
    if (Failed())
        return;
    if (!rule.Fits(count)) {
        Fail("SequenceOf count out of range!");
        return;
    }
    // All elements share one record, looked up once and added under index 0. The count cannot be
    // checked against the octets left, since an element may take no bits; NewChild's budget and
    // the Failed test end a false one.
    const AsnField* element = value.ComponentRecord(0);
    for (uint32_t n = 0; n < count && !Failed(); ++n) {
        if (Asn* child = NewChild(value, 0, element))
            DecodeValue(*child);
    }
}

void PERStream::EncodeChoice(const Asn& value, const AsnRef* type) {
    // The first child, as Get(0u) finds it.
    OSListObj* first = value.children.next->obj;
    const Asn& child = first != nullptr ? *static_cast<const Asn*>(first) : AsnSentinel;
    if (type == nullptr || child.IsNull() || child.Tag() < 0) {
        Fail("EncodeChoice encountered an empty CHOICE or an invalid tag!");
        return;
    }
    int index = child.Tag();
    int roots = type->rootCount;
    if (type->extensible) {
        // A tag beyond the table can be sent only if DecodeUnknown kept it, since no other child
        // carries an encoding that is ready to pass on.
        if (index >= roots + type->extensionCount) {
            if (IsUnknownAlternative(child)) {
                EncodeUnknown(child, roots);
                return;
            }
            Fail("tag too big!");
            return;
        }
        // With 3 root alternatives, index 4 goes as a 1 bit, the small number 1 and an open type;
        // index 2 goes as a 0 bit, then 10 in 2 bits, and the value directly.
        bool addition = index >= roots;
        WriteBits(addition ? 1 : 0, 1);
        if (addition) {
            EncodeSmall(static_cast<uint32_t>(index - roots));
            EncodeOpen(child);
            return;
        }
    } else if (index >= roots) {
        Fail("tag too big!");
        return;
    }
    if (roots >= 2)
        EncodeConstrained(index, 0, roots - 1);
    EncodeValue(child);
}

void PERStream::DecodeChoice(Asn& value, const AsnRef* type) {
    if (type == nullptr) {
        Fail("Unhandled type!");
        return;
    }
    int roots = type->rootCount;
    int start = GetOffset();
    if (type->extensible && ReadBits(1) == 1) {
        uint32_t addition = DecodeSmall();
        if (Failed())
            return;
        if (addition < type->extensionCount) {
            DecodeOpen(value, roots + static_cast<int>(addition), true);
            return;
        }
        // Kept under its index, which must be one a tag can hold.
        if (addition > static_cast<uint32_t>(INT32_MAX - roots)) {
            Fail("tag too big");
            return;
        }
        if (Console != nullptr)
            Console->Print("Unknown extension %u at pos %d", roots + addition, start);
        DecodeUnknown(value, roots + static_cast<int>(addition));
        return;
    }
    // A CHOICE with a single root alternative carries no index, so it is taken as 0 without
    // reading.
    int64_t index = roots >= 2 ? DecodeConstrained(0, roots - 1) : 0;
    if (Failed())
        return;
    // 3 alternatives take 2 bits, so the code 3 can arrive without an alternative behind it.
    if (index >= roots) {
        Fail("tag too big");
        return;
    }
    if (Asn* child = NewChild(value, static_cast<int>(index)))
        DecodeValue(*child);
}

void PERStream::EncodeOpen(const Asn& value) {
    AlignWrite();
    if (Failed())
        return;
    // At least a length and one octet.
    if (remaining < 2) {
        Fail("Write overrun");
        return;
    }
    // The value is encoded two bytes further on, then moved behind its
    // length, so that no scratch copy is needed.
    int room = remaining - 2;
    if (room > kOpenTypeSize)
        room = kOpenTypeSize;
    PERStream inner(cursor + 2, room);
    inner.Start();
    // The depth is carried over, or each open type would start again from 0 and escape the limit
    // on nesting.
    inner.depth = depth;
    inner.EncodeValue(value);
    if (inner.Failed()) {
        error = inner.error;
        // The inner stream counts from cursor + 2, so its offset is turned into one of this
        // stream.
        errorAt = GetOffset() + 2 + inner.errorAt;
        return;
    }
    int count = inner.CompleteEncoding();
    // A NULL, for example, encodes to nothing and goes as 01 00.
    if (count == 0) {
        // An empty encoding goes as one zero octet.
        if (room < 1) {
            Fail("Write overrun");
            return;
        }
        cursor[2] = 0;
        count = 1;
    }
    // The one-octet length leaves one of the two reserved octets over, so the value moves down by
    // one; source and target overlap, hence memmove. The longer form fills both octets and the
    // value stays: a count of 300 becomes 81 2C.
    if (count <= 127) {
        std::memmove(cursor + 1, cursor + 2, static_cast<std::size_t>(count));
        cursor[0] = static_cast<unsigned char>(count);
        cursor += count + 1;
        remaining -= count + 1;
        return;
    }
    cursor[0] = static_cast<unsigned char>(0x80 | (count >> 8));
    cursor[1] = static_cast<unsigned char>(count & 0xFF);
    cursor += count + 2;
    remaining -= count + 2;
}

void PERStream::DecodeOpen(Asn& parent, int index, bool known) {
    uint32_t count = DecodeUnbounded();
    if (Failed())
        return;
    if (count > static_cast<uint32_t>(remaining)) {
        Fail("Read underrun");
        return;
    }
    // The value is decoded from this same stream, so its end is noted first and checked
    // afterwards.
    int end = GetOffset() + static_cast<int>(count);
    if (known) {
        if (Asn* child = NewChild(parent, index))
            DecodeValue(*child);
        if (Failed())
            return;
        // Being at end with freeBits below 8 means that bits of the octet behind the open type
        // were already read.
        if (GetOffset() > end || (GetOffset() == end && freeBits != 8)) {
            Fail("Extension overrun");
            return;
        }
    }
    // Steps over whatever was not used: padding bits, the zero octet of an empty value, or the
    // whole content of an unknown addition.
    SetOffset(end);
}

void PERStream::EncodeUnknown(const Asn& alternative, int roots) {
    // Writes back what DecodeChoice and DecodeUnknown took in: the extension bit, the index
    // counted from the roots, the length and the untouched octets. An unknown alternative thus
    // survives decoding and encoding.
    WriteBits(1, 1);
    EncodeSmall(static_cast<uint32_t>(alternative.Tag() - roots));
    int count = alternative.Length();
    EncodeUnbounded(static_cast<uint32_t>(count));
    if (count > 0)
        Write(alternative.Bytes(), count);
}

void PERStream::DecodeUnknown(Asn& parent, int index) {
    uint32_t count = DecodeUnbounded();
    const unsigned char* bytes = nullptr;
    if (Failed() || !Read(bytes, static_cast<int>(count)))
        return;
    if (--budget < 0) {
        Fail("too many values!");
        return;
    }
    // Every check comes before this point, so no failure can leave an allocated value that was not
    // attached to parent.
    Asn* alternative = Asn::Alloc(ASN_OPEN_TYPE);
    unsigned char* copy = alternative->ReserveBytes(static_cast<int>(count), static_cast<int>(count));
    if (count > 0)
        std::memcpy(copy, bytes, count);
    alternative->tag = index;
    parent.Attach(alternative);
}

void PERStream::EncodeObjectIdentifier(const Asn& value) {
    const char* text = value.Text();
    unsigned char content[255];
    int count = 0;
    if (text != nullptr && *text != 0) {
        // The first two arcs share one number, first * 40 + second, and the others go singly.
        // "1.2.840" becomes 42 and 840, that is the octets 2A 86 48 behind a length of 3. A null
        // or empty text is sent as length 0.
        uint32_t arcs[2] = {0, 0};
        int arc = 0;
        const char* p = text;
        while (true) {
            // A digit is required at the start and after each dot, so "1..2" and "1.2." are
            // refused.
            if (*p < '0' || *p > '9') {
                Fail("OBJECT IDENTIFIER invalid!");
                return;
            }
            uint64_t number = 0;
            while (*p >= '0' && *p <= '9') {
                number = number * 10 + static_cast<uint64_t>(*p++ - '0');
                if (number > 0xFFFFFFFFu) {
                    Fail("OBJECT IDENTIFIER arc too big!");
                    return;
                }
            }
            uint64_t subidentifier = number;
            bool emit = true;
            if (arc < 2) {
                arcs[arc] = static_cast<uint32_t>(number);
                emit = arc == 1;
                if (arc == 1) {
                    // Under 0 and 1 the second arc must stay below 40, or the shared number could
                    // not be split again: 0.40 and 1.0 would both give 40.
                    if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) {
                        Fail("OBJECT IDENTIFIER invalid!");
                        return;
                    }
                    // Computed in 64 bits because 2 * 40 + 4294967295 does not fit in 32.
                    subidentifier = uint64_t{arcs[0]} * 40 + arcs[1];
                }
            }
            ++arc;
            if (emit) {
                unsigned char groups[10];
                int n = 0;
                do {
                    // 7 bits per octet, gathered lowest first and written in reverse; each octet
                    // but the last of a number has its top bit set.
                    groups[n++] = static_cast<unsigned char>(subidentifier & 0x7F);
                    subidentifier >>= 7;
                } while (subidentifier != 0);
                if (count + n > static_cast<int>(sizeof content)) {
                    Fail("OBJECT IDENTIFIER invalid!");
                    return;
                }
                while (n > 0) {
                    --n;
                    content[count++] = static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0));
                }
            }
            if (*p == 0)
                break;
            if (*p++ != '.') {
                Fail("OBJECT IDENTIFIER invalid!");
                return;
            }
        }
        if (arc < 2) {
            Fail("OBJECT IDENTIFIER invalid!");
            return;
        }
    }
    EncodeConstrained(count, 0, 255);
    Write(content, count);
}

void PERStream::DecodeObjectIdentifier(Asn& value) {
    auto count = static_cast<int>(DecodeConstrained(0, 255));
    const unsigned char* content = nullptr;
    if (Failed() || (count > 0 && !Read(content, count)))
        return;
    // At most one arc per content byte, each at most ".4294967295" (and "2." in front).
    char text[255 * 11 + 3];
    int used = 0;
    uint64_t subidentifier = 0;
    int groups = 0;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        subidentifier = (subidentifier << 7) | (content[i] & 0x7F);
        // 5 groups carry 35 bits. The extra 80 makes room for the first number, which under arc 2
        // has 80 added to its second arc.
        if (++groups > 5 || subidentifier > 0xFFFFFFFFu + uint64_t{80}) {
            Fail("OBJECT IDENTIFIER arc too big!");
            return;
        }
        // A set top bit announces another octet, so the content cannot end on one.
        if (content[i] & 0x80) {
            if (i + 1 == count) {
                Fail("OBJECT IDENTIFIER invalid!");
                return;
            }
            continue;
        }
        uint64_t arc = subidentifier;
        if (first) {
            // 42 splits into 1 and 2, 120 into 2 and 40. From 80 up the first arc can only be 2,
            // whose second arc has no limit of 39.
            uint64_t top = subidentifier < 40 ? 0 : subidentifier < 80 ? 1 : 2;
            arc = subidentifier - top * 40;
            text[used++] = static_cast<char>('0' + top);
            first = false;
        }
        // The allowance of 80 above is meant for the first number only; here a later arc over 32
        // bits is refused, as WriteDecimal has room for 10 digits.
        if (arc > 0xFFFFFFFFu) {
            Fail("OBJECT IDENTIFIER arc too big!");
            return;
        }
        text[used++] = '.';
        used += WriteDecimal(text + used, static_cast<uint32_t>(arc));
        subidentifier = 0;
        groups = 0;
    }
    std::memcpy(value.ReserveText(used), text, static_cast<std::size_t>(used));
}

void PERStream::EncodeString(const Asn& value, const Rule& rule) {
    const char* charset = rule.module != nullptr ? rule.module->Charset(rule.charset) : nullptr;
    Alphabet alphabet = charset != nullptr ? Alphabet{charset, static_cast<int>(std::strlen(charset))}
                                           : DefaultAlphabet(rule.kind);
    if (alphabet.chars == nullptr) {
        Fail("ContrainedString unsupported string type!");
        return;
    }
    int count = value.Length();
    const char* text = value.Text();
    if (!rule.Fits(count)) {
        Fail("ContrainedString length out of range!");
        return;
    }
    int bits = CharBits(alphabet.count);
    if (bits == 0) {
        Fail("ConstrainedString zero bits per character");
        return;
    }
    EncodeLength(static_cast<uint32_t>(count), rule);
    if (count == 0 || Failed())
        return;
    // Strings of at most 2 characters stay packed behind their length. An empty string has already
    // returned and does not align, which is why DecodeString also asks for count > 0.
    if (rule.ub >= 3)
        AlignWrite();
    auto last = static_cast<unsigned char>(alphabet.chars[alphabet.count - 1]);
    // Characters go as their own codes when the highest one fits in the bits, otherwise as
    // positions in the alphabet. Only the last character is tested, so the alphabet must be in
    // code order. VisibleString has 8 bits and ends at 126, so it goes directly.
    bool direct = bits >= 32 || last < (1u << bits);
    // If the buffer is too short, the loop below runs instead and ends on the overrun that
    // WriteBits reports.
    if (direct && bits == 8 && freeBits == 8 && remaining >= count) {
        Write(reinterpret_cast<const unsigned char*>(text), count);
        return;
    }
    for (int i = 0; i < count && !Failed(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (direct) {
            WriteBits(c, bits);
            continue;
        }
        int position = Position(alphabet, c);
        if (position < 0) {
            if (Console != nullptr)
                Console->Print("PERStream::EncodeConstrainedString - invalid char (%c) from string (%s), valid chars (%*.*s)",
                               static_cast<char>(c), text, alphabet.count, alphabet.count, alphabet.chars);
            Fail("ConstrainedString invalid character for this string type");
            return;
        }
        WriteBits(static_cast<uint32_t>(position), bits);
    }
}

void PERStream::DecodeString(Asn& value, const Rule& rule) {
    const char* charset = rule.module != nullptr ? rule.module->Charset(rule.charset) : nullptr;
    Alphabet alphabet = charset != nullptr ? Alphabet{charset, static_cast<int>(std::strlen(charset))}
                                           : DefaultAlphabet(rule.kind);
    if (alphabet.chars == nullptr) {
        Fail("ContrainedString unsupported string type!");
        return;
    }
    int bits = CharBits(alphabet.count);
    if (bits == 0) {
        Fail("ConstrainedString zero bits per character");
        return;
    }
    uint32_t count = DecodeLength(rule);
    if (Failed())
        return;
    if (!rule.Fits(count)) {
        Fail("ContrainedString length out of range!");
        return;
    }
    if (count > 0 && rule.ub >= 3)
        AlignRead();
    // Checked after the alignment, when the octets left are final, and before any text is
    // reserved.
    if (static_cast<int64_t>(count) * bits > int64_t{remaining} * 8) {
        Fail("Read underrun");
        return;
    }
    auto last = static_cast<unsigned char>(alphabet.chars[alphabet.count - 1]);
    bool direct = bits >= 32 || last < (1u << bits);
    char* text = value.ReserveText(static_cast<int>(count));
    if (direct && bits == 8 && freeBits == 8) {
        // Whole octets, in the buffer as checked above.
        std::memcpy(text, cursor, count);
        cursor += count;
        remaining -= static_cast<int>(count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t code = ReadBits(bits);
        if (!direct) {
            // The NumericString alphabet has 11 characters in 4 bits, so the codes 11 to 15 stand
            // for nothing. The text filled so far is dropped, so that the value does not keep half
            // a string.
            if (code >= static_cast<uint32_t>(alphabet.count)) {
                value.ClearContent();
                Fail("ConstrainedString invalid character for this string type");
                return;
            }
            code = static_cast<unsigned char>(alphabet.chars[code]);
        }
        text[i] = static_cast<char>(code);
    }
    if (Failed())
        value.ClearContent();
}

void PERStream::EncodeBMPString(const Asn& value, const Rule& rule) {
    int count = value.Length();
    if (!rule.Fits(count)) {
        Fail("BMPString length out of range!");
        return;
    }
    EncodeLength(static_cast<uint32_t>(count), rule);
    // Aligns even for an empty string, and DecodeBMPString does the same; the two must change
    // together.
    AlignWrite();
    const wchar_t* text = value.WideText();
    // Each character goes as 16 bits, high octet first; where wchar_t is wider, only the low 16
    // bits are sent.
    for (int i = 0; i < count && !Failed(); ++i)
        WriteBits(static_cast<uint32_t>(text[i]) & 0xFFFF, 16);
}

void PERStream::DecodeBMPString(Asn& value, const Rule& rule) {
    uint32_t count = DecodeLength(rule);
    if (Failed())
        return;
    if (!rule.Fits(count)) {
        Fail("BMPString length out of range!");
        return;
    }
    AlignRead();
    // Multiplying in 64 bits keeps a large count from wrapping past the test. Once it has passed,
    // 2 * count fits an int, as the step at the end needs.
    if (static_cast<int64_t>(count) * 2 > remaining) {
        Fail("Read underrun");
        return;
    }
    wchar_t* text = value.ReserveWide(static_cast<int>(count));
    if (Failed())
        return;
    // Aligned and in the buffer, as checked above.
    for (uint32_t i = 0; i < count; ++i)
        text[i] = static_cast<wchar_t>((cursor[2 * i] << 8) | cursor[2 * i + 1]);
    cursor += 2 * count;
    remaining -= static_cast<int>(2 * count);
}
