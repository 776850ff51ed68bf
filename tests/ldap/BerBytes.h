#pragma once
// Byte helpers for the directory codec tests: hexadecimal text to bytes and
// back, and the encoding of one BER value.

#include "ldap/ASN1Type.h"

#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;

// "30 00" or "3000" to its bytes.
Bytes FromHex(const std::string& hex);
// Bytes as upper-case hexadecimal pairs separated by blanks.
std::string ToHex(const Bytes& bytes);
// The whole encoding of a value (Length() first, then BerEncode).
Bytes Encode(ASN1Type& value);

// The attribute list of a search entry: SEQUENCE OF SEQUENCE {name, SET OF
// value}, owned by the caller.
using AttributeValues = std::vector<std::pair<std::string, std::vector<std::string>>>;
ASN1Sequence* Attributes(const AttributeValues& attributes);
