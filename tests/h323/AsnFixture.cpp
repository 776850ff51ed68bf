/*
 * Supplies constant tables that describe a small set of ASN.1 types, and helpers that build values
 * of those types and carry them to and from PER bytes. A type record names a run of rows in the
 * field table by first index and counts, and a field that refers to a type gives that type's
 * index, so the tables are tied together by position alone. IndexOf walks the same records to turn
 * a component name into an index, and At uses that index to add the component. EncodeBytes and
 * DecodeBytes each run one PERStream over a buffer of their own, so no state passes between calls.
 */
#include "tests/h323/AsnFixture.h"

namespace {

// The components of a type must stay adjacent, and the number in each group comment is the index
// its type record starts at. A row inserted in the middle shifts every later group, so those start
// indices must move with it. Row 0 is a filler, which leaves 0 free to mean that a type has no
// components.
const AsnField fields[] = {
    {ASN_NULL, 0, 0, 0, 0, 0, 0, 0u, ""},
    // 1 Kinds
    {ASN_BOOLEAN, 0, 1, 0, 0, 0, 0, 0u, "flag"},
    {ASN_INTEGER, 0, 1, 0, 1, 0, 0, 7u, "small"},
    {ASN_INTEGER, 0, 1, 0, 1, 0, 0, 255u, "octet"},
    {ASN_INTEGER, 0, 1, 0, 1, 0, 1, 4294967295u, "wide"},
    {ASN_INTEGER, 0, 1, 0, 1, 0, -262144, 262143u, "signed"},
    {ASN_INTEGER, 0, 1, 0, 0, 0, 0, 0u, "unconstrained"},
    {ASN_INTEGER, 0, 1, 0, 0, 0, 1, 0u, "semi"},
    {ASN_INTEGER, 0, 1, 1, 1, 0, 1, 32768u, "extInt"},
    {ASN_TYPE_REF, 2, 1, 0, 0, 0, 0, 0u, "colour"},
    {ASN_BIT_STRING, 0, 1, 0, 0, 0, 0, 0u, "bits"},
    {ASN_BIT_STRING, 0, 1, 0, 1, 0, 12, 12u, "fixedBits"},
    {ASN_OCTET_STRING, 0, 1, 0, 0, 0, 0, 0u, "octets"},
    {ASN_OCTET_STRING, 0, 1, 0, 1, 0, 2, 2u, "pair"},
    {ASN_NULL, 0, 1, 0, 0, 0, 0, 0u, "nothing"},
    {ASN_OBJECT_IDENTIFIER, 0, 1, 0, 0, 0, 0, 0u, "oid"},
    {ASN_NUMERIC_STRING, 0, 1, 0, 1, 0, 0, 4u, "numeric"},
    {ASN_PRINTABLE_STRING, 0, 1, 0, 0, 0, 0, 0u, "printable"},
    {ASN_VISIBLE_STRING, 0, 1, 0, 1, 0, 1, 10u, "visible"},
    {ASN_IA5_STRING, 0, 1, 0, 0, 0, 0, 0u, "ia5"},
    {ASN_GENERAL_STRING, 0, 1, 0, 0, 0, 0, 0u, "general"},
    {ASN_IA5_STRING, 0, 1, 0, 1, 1, 1, 128u, "digits"},
    {ASN_BMP_STRING, 0, 1, 0, 1, 0, 1, 128u, "bmp"},
    {ASN_TYPE_REF, 3, 1, 0, 0, 0, 0, 0u, "list"},
    {ASN_TYPE_REF, 4, 1, 0, 0, 0, 0, 0u, "set"},
    {ASN_TYPE_REF, 5, 1, 0, 0, 0, 0, 0u, "pick"},
    {ASN_OPEN_TYPE, 0, 1, 0, 0, 0, 0, 0u, "open"},
    {ASN_INTEGER, 0, 1, 0, 1, 0, 0, 255u, "addA"},
    {ASN_TYPE_REF, 5, 1, 0, 0, 0, 0, 0u, "addB"},
    {ASN_BOOLEAN, 0, 0, 0, 0, 0, 0, 0u, "addC"},
    // 30 Strings
    {ASN_IA5_STRING, 0, 0, 0, 0, 0, 0, 0u, "element"},
    // 31 Numbers
    {ASN_INTEGER, 0, 0, 0, 1, 0, 0, 15u, "element"},
    // 32 Pick (and PickV1)
    {ASN_NULL, 0, 0, 0, 0, 0, 0, 0u, "none"},
    {ASN_INTEGER, 0, 0, 0, 1, 0, 0, 65535u, "number"},
    {ASN_IA5_STRING, 0, 0, 0, 0, 0, 0, 0u, "text"},
    {ASN_BOOLEAN, 0, 0, 0, 0, 0, 0, 0u, "later"},
    // 36 Node
    {ASN_INTEGER, 0, 0, 0, 1, 0, 0, 255u, "value"},
    {ASN_TYPE_REF, 7, 1, 0, 0, 0, 0, 0u, "next"},
    // 38 Single
    {ASN_INTEGER, 0, 0, 0, 1, 0, 0, 255u, "only"},
    // 39 Additions
    {ASN_BOOLEAN, 0, 0, 0, 0, 0, 0, 0u, "a"},
    {ASN_INTEGER, 0, 1, 0, 1, 0, 0, 255u, "x"},
    {ASN_INTEGER, 0, 1, 0, 1, 0, 0, 255u, "y"},
    {ASN_INTEGER, 0, 1, 0, 1, 0, 0, 255u, "z"},
    // 43 NonExt
    {ASN_NULL, 0, 0, 0, 0, 0, 0, 0u, "a"},
    {ASN_NULL, 0, 0, 0, 0, 0, 0, 0u, "b"},
    // 45 Mandatory
    {ASN_INTEGER, 0, 0, 0, 1, 0, 0, 255u, "need"},
    {ASN_INTEGER, 0, 1, 0, 0, 0, 0, 0u, "opt"},
    // 47 Pair
    {ASN_INTEGER, 0, 0, 0, 1, 0, 0, 255u, "element"},
    // 48 Wrapper
    {ASN_OCTET_STRING, 0, 1, 0, 0, 0, 0, 0u, "blob"},
    {ASN_NULL, 0, 1, 0, 0, 0, 0, 0u, "mark"},
    // 50 Nulls
    {ASN_NULL, 0, 0, 0, 0, 0, 0, 0u, "element"},
};

// The order must match FixtureType and the type indices in the field rows: "next" holds 7, Node's
// own index, which makes it recursive. KindsV1 and PickV1 start at the same field rows as Kinds
// and Pick and differ in the number of additions, 1 instead of 3 and 0 instead of 1.
const AsnRef types[] = {
    {ASN_OPEN_TYPE, 0, 0, 0, 0, 0, 0, 0, 0, 0u, ""},
    {ASN_SEQUENCE, 1, 26, 26, 1, 3, 0, 0, 0, 0u, "Kinds"},
    {ASN_ENUMERATED, 0, 0, 3, 1, 0, 0, 0, 0, 0u, "Colour"},
    {ASN_SEQUENCE_OF, 30, 0, 0, 0, 0, 1, 0, 1, 4u, "Strings"},
    {ASN_SET_OF, 31, 0, 0, 0, 0, 0, 0, 0, 0u, "Numbers"},
    {ASN_CHOICE, 32, 3, 0, 1, 1, 0, 0, 0, 0u, "Pick"},
    {ASN_CHOICE, 32, 3, 0, 1, 0, 0, 0, 0, 0u, "PickV1"},
    {ASN_SEQUENCE, 36, 2, 1, 0, 0, 0, 0, 0, 0u, "Node"},
    {ASN_SEQUENCE, 1, 26, 26, 1, 1, 0, 0, 0, 0u, "KindsV1"},
    {ASN_CHOICE, 38, 1, 0, 0, 0, 0, 0, 0, 0u, "Single"},
    {ASN_SEQUENCE, 39, 1, 0, 1, 3, 0, 0, 0, 0u, "Additions"},
    {ASN_CHOICE, 43, 2, 0, 0, 0, 0, 0, 0, 0u, "NonExt"},
    {ASN_SEQUENCE, 45, 2, 1, 0, 0, 0, 0, 0, 0u, "Mandatory"},
    {ASN_SEQUENCE_OF, 47, 0, 0, 0, 0, 1, 0, 1, 2u, "Pair"},
    {ASN_SEQUENCE, 48, 0, 0, 1, 2, 0, 0, 0, 0u, "Wrapper"},
    {ASN_SEQUENCE_OF, 50, 0, 0, 0, 0, 0, 0, 0, 0u, "Nulls"},
};

// The "digits" field selects entry 1; fields without a character set hold 0, the null entry.
const char* const charsets[] = {nullptr, "#*,0123456789"};

}  // namespace

// The three numbers are the last valid indices of fields, types and charsets, not their element
// counts, so they grow with the tables.
const AsnModule Fixture_module = {fields, types, charsets, "FIXTURE", 50, 15, 1};

#include "h323/Asn.h"
#include "h323/PERStream.h"

#include <cstdio>
#include <cstring>

std::vector<uint8_t> EncodeBytes(const Asn& value, std::string* error, int size) {
    std::vector<uint8_t> buffer(static_cast<std::size_t>(size));
    PERStream stream(buffer.data(), size);
    int n = stream.Encode(value);
    if (error != nullptr)
        *error = stream.Error() != nullptr ? stream.Error() : "";
    // A failed encoding gives no bytes at all, even if part of the buffer was already written.
    if (stream.Error() != nullptr)
        return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

int DecodeBytes(Asn& value, const std::vector<uint8_t>& bytes, std::string* error) {
    // The stream works on a private copy, so the caller's bytes stay unchanged.
    std::vector<uint8_t> copy(bytes);
    PERStream stream(copy.data(), static_cast<int>(copy.size()));
    int n = stream.Decode(value);
    if (error != nullptr)
        *error = stream.Error() != nullptr ? stream.Error() : "";
    // Returned as it came, also after an error, unlike EncodeBytes, which drops its result.
    return n;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char part[4];
    for (uint8_t b : bytes) {
        std::snprintf(part, sizeof part, "%02X", b);
        if (!text.empty())
            text += ' ';
        text += part;
    }
    return text;
}

std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair, or -1 when none is waiting. "4A" gives 4 * 16 + 10 = 74.
    int high = -1;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        // Separators are skipped without ending a pair, so "4 0" reads like "40"; a last digit
        // without a partner is dropped.
        if (digit < 0)
            continue;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

std::string CaseName(const char* description) {
    std::string name;
    bool upper = true;
    for (const char* p = description; *p != 0; ++p) {
        char c = *p;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            upper = true;
            continue;
        }
        // Only the first character of a word is raised and the rest keep their case: "size (1..4)
        // of" becomes "Size14Of". Descriptions that differ only in punctuation get the same name.
        name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return name;
}

int IndexOf(const Asn& value, const char* name) {
    const AsnRef* type = value.TypeRecord();
    const AsnModule* module = value.Module();
    if (type == nullptr || module == nullptr || type->firstField == 0)
        return -1;
    // The elements of a collection share one field row, so whatever name is asked for, the answer
    // is 0.
    if (type->kind == ASN_SEQUENCE_OF || type->kind == ASN_SET_OF)
        return 0;
    // Additions follow the root components directly, so "addA" of Kinds is 26. The count also
    // hides rows a type doesn't own: KindsV1 stops after 26 + 1 rows and gives -1 for "addB".
    for (int i = 0; i < type->rootCount + type->extensionCount; ++i) {
        if (std::strcmp(module->Field(type->firstField + i)->name, name) == 0)
            return i;
    }
    return -1;
}

// Returns what Add returns, so calls can be nested to reach a component inside another.
Asn& At(Asn& value, const char* name) { return value.Add(IndexOf(value, name)); }
