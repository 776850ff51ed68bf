#pragma once
// AsnModule: the static table of one ASN.1 module, by which Asn values are
// typed and the PER codec walks them. The tables are generated from the
// modules' ASN.1 by tools/asn1gen (h323/tables/, with a listing of every
// type); they are constant and shared by every thread.
//
// A type record (AsnRef) and a component record (AsnField) are addressed by
// 1-based indexes into their module's arrays; record 0 of each array is
// unused. The components of a SEQUENCE or CHOICE are consecutive from
// firstField on, root components first, then the extension additions; a
// SEQUENCE OF or SET OF has one component record, its element.

#include <cstdint>

// The kind codes of types and values.
enum AsnType : uint32_t {
    ASN_BOOLEAN = 0,
    ASN_INTEGER = 1,
    ASN_ENUMERATED = 2,
    ASN_BIT_STRING = 4,
    ASN_OCTET_STRING = 5,
    ASN_NULL = 6,
    ASN_SEQUENCE = 7,
    ASN_SEQUENCE_OF = 8,
    ASN_SET = 9,  // printed like SEQUENCE, never coded
    ASN_SET_OF = 10,
    ASN_CHOICE = 11,
    ASN_OBJECT_IDENTIFIER = 12,
    ASN_NUMERIC_STRING = 13,
    ASN_PRINTABLE_STRING = 14,
    ASN_VISIBLE_STRING = 15,
    ASN_IA5_STRING = 16,
    ASN_GENERAL_STRING = 17,
    ASN_BMP_STRING = 18,
    ASN_TYPE_REF = 19,  // component records only: the type is typeRef
    ASN_OPEN_TYPE = 20,
};

// Upper bound of a range without one (MAX).
constexpr uint32_t ASN_UNBOUNDED = 0xFFFFFFFFu;

// One component of a type. A component whose basic type is written inline
// carries its constraint here; kind ASN_TYPE_REF names its type instead
// (and, for a SEQUENCE OF narrowed by the component, carries its SIZE).
struct AsnField {
    AsnType kind;
    uint16_t typeRef;      // 1-based type index, kind ASN_TYPE_REF only
    uint8_t optional;      // OPTIONAL (or DEFAULT)
    uint8_t extensible;    // the range or SIZE constraint is extensible
    uint8_t constrained;   // lowerBound and upperBound hold a range or SIZE
    uint8_t charset;       // 1-based index into the module's charsets, 0 the default
    int32_t lowerBound;
    uint32_t upperBound;   // ASN_UNBOUNDED: MAX
    const char* name;
};

// One type.
struct AsnRef {
    AsnType kind;
    uint16_t firstField;     // 1-based index of the first component, 0 when none
    uint16_t rootCount;      // root components (SEQUENCE, CHOICE)
    uint16_t optionalCount;  // SEQUENCE: OPTIONAL root components; ENUMERATED: root enumerations
    uint8_t extensible;      // an extension marker (for INTEGER and strings: of the constraint)
    uint16_t extensionCount; // extension additions known to the table (SEQUENCE, CHOICE)
    uint8_t constrained;     // lowerBound and upperBound hold a range or SIZE
    uint8_t charset;         // 1-based index into the module's charsets, 0 the default
    int32_t lowerBound;      // also the lower bound of an INTEGER (lb..MAX), which is not constrained
    uint32_t upperBound;     // ASN_UNBOUNDED: MAX
    const char* name;
};

struct AsnModule {
    const AsnField* fields;       // [0] unused, then fieldCount records
    const AsnRef* types;          // [0] unused, then typeCount records
    const char* const* charsets;  // [0] unused, then charsetCount alphabets in code order; may be null
    const char* name;
    uint16_t fieldCount;
    uint16_t typeCount;
    uint8_t charsetCount;

    // The type record of a 1-based index, null outside the table.
    const AsnRef* Type(int index) const {
        return index >= 1 && index <= typeCount ? &types[index] : nullptr;
    }
    // The component record of a 1-based index, null outside the table.
    const AsnField* Field(int index) const {
        return index >= 1 && index <= fieldCount ? &fields[index] : nullptr;
    }
    // The alphabet of a 1-based charset index, null for 0 or outside the table.
    const char* Charset(int index) const {
        return charsets != nullptr && index >= 1 && index <= charsetCount ? charsets[index] : nullptr;
    }
};
