/*
 * Converts between bytes and hexadecimal text, and builds BER values for the directory tests.
 * Expected encodings can thus be written and compared as readable text.
 */
#include "tests/ldap/BerBytes.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

Bytes FromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    // An odd count means a mistyped test constant, so it throws instead of dropping a digit.
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits: " + hex);
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes& bytes) {
    std::string out;
    char pair[4];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        // The blank goes before every pair but the first, so there is none at the end.
        if (!out.empty())
            out += ' ';
        out += pair;
    }
    return out;
}

Bytes Encode(ASN1Type& value) {
    Bytes out(value.Length());
    unsigned char* cursor = out.data();
    value.BerEncode(cursor);
    // Keeps just the octets that BerEncode wrote, so a result shorter than Length() promised is
    // not hidden by trailing zeros.
    out.resize(static_cast<size_t>(cursor - out.data()));
    return out;
}

ASN1Sequence* Attributes(const AttributeValues& attributes) {
    auto* list = new ASN1Sequence();
    for (const auto& [name, values] : attributes) {
        auto* attribute = new ASN1Sequence();
        auto* set = new ASN1Set();
        // An attribute without values still gets its empty set.
        for (const std::string& value : values)
            set->Add2Seq(new ASN1String(value.c_str(), 0));
        attribute->Add2Seq(new ASN1String(name.c_str(), 0));
        attribute->Add2Seq(set);
        list->Add2Seq(attribute);
    }
    return list;
}
