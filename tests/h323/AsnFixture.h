#pragma once
// A small module table for the value and codec tests: one SEQUENCE with a
// component of every kind and constraint form the codec knows, older
// versions of extensible types (to show that unknown additions are
// skipped), a recursive type, and types that provoke each error.

#include "h323/AsnModule.h"

extern const AsnModule Fixture_module;

enum FixtureType : int {
    Fixture_Kinds = 1,       // a component of every kind, all OPTIONAL; additions addA, addB, addC
    Fixture_Colour,          // ENUMERATED {red, green, blue, ...}
    Fixture_Strings,         // SEQUENCE SIZE (1..4) OF IA5String
    Fixture_Numbers,         // SET OF INTEGER (0..15)
    Fixture_Pick,            // CHOICE {none, number, text, ..., later}
    Fixture_PickV1,          // Pick as an older peer knows it: no additions
    Fixture_Node,            // SEQUENCE {value, next Node OPTIONAL}
    Fixture_KindsV1,         // Kinds as an older peer knows it: addition addA only
    Fixture_Single,          // CHOICE {only INTEGER (0..255)}
    Fixture_Additions,       // SEQUENCE {a BOOLEAN, ..., x, y, z INTEGER (0..255) OPTIONAL}
    Fixture_NonExt,          // CHOICE {a NULL, b NULL}
    Fixture_Mandatory,       // SEQUENCE {need INTEGER (0..255), opt INTEGER OPTIONAL}
    Fixture_Pair,            // SEQUENCE SIZE (1..2) OF INTEGER (0..255)
    Fixture_Wrapper,         // SEQUENCE {..., blob OCTET STRING OPTIONAL, mark NULL OPTIONAL}
    Fixture_Nulls,           // SEQUENCE OF NULL
};

// Components of Kinds.
enum FixtureKinds : int {
    kFlag, kSmall, kOctet, kWide, kSigned, kUnconstrained, kSemi, kExtInt, kColour, kBits, kFixedBits,
    kOctets, kPairOctets, kNothing, kOid, kNumeric, kPrintable, kVisible, kIa5, kGeneral, kDigits, kBmp,
    kList, kSet, kPick, kOpen, kAddA, kAddB, kAddC,
};

#include <cstdint>
#include <string>
#include <vector>

class Asn;

// PER-encodes value into a buffer of size bytes: the bytes written, or
// nothing with the error text in error.
std::vector<uint8_t> EncodeBytes(const Asn& value, std::string* error = nullptr, int size = 4096);
// Decodes bytes into value: the PER result, with the error text in error.
int DecodeBytes(Asn& value, const std::vector<uint8_t>& bytes, std::string* error = nullptr);
// The index of the named component of value's type (the element for a
// SEQUENCE OF), -1 when there is none.
int IndexOf(const Asn& value, const char* name);
// Adds the named component: builds values the way the ASN.1 reads.
Asn& At(Asn& value, const char* name);

// A test name made of a case's description: its words joined in CamelCase.
std::string CaseName(const char* description);
// "40 02 41 42" and back.
std::string Hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromHex(const std::string& text);
