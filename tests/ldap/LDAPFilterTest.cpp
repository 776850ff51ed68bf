#include "ldap/LDAPFilter_tx.h"

#include "tests/ldap/BerBytes.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

namespace {

struct FilterCase {
    const char* text;
    const char* hex;  // null: the filter must not parse
};

// Attribute cn is 04 02 63 6E throughout.
const FilterCase kFilters[] = {
    {"(cn=*)", "87 02 63 6E"},
    {"(a=b)", "A3 06 04 01 61 04 01 62"},
    {"(cn=a*)", "A4 09 04 02 63 6E 30 03 80 01 61"},
    {"(cn=a\\2Ab)", "A3 09 04 02 63 6E 04 03 61 2A 62"},
    {"(cn=a*b*c)", "A4 0F 04 02 63 6E 30 09 80 01 61 81 01 62 82 01 63"},
    {"(cn=*b*)", "A4 09 04 02 63 6E 30 03 81 01 62"},
    {"(cn=*b)", "A4 09 04 02 63 6E 30 03 82 01 62"},
    {"(cn=a*b*c*d)", "A4 12 04 02 63 6E 30 0C 80 01 61 81 01 62 81 01 63 82 01 64"},
    // Two asterisks side by side end the pieces.
    {"(cn=a**b)", "A4 09 04 02 63 6E 30 03 80 01 61"},
    {"(n>=5)", "A5 06 04 01 6E 04 01 35"},
    {"(n<=5)", "A6 06 04 01 6E 04 01 35"},
    // Approximate matching is read as equality of an attribute ending in "~".
    {"(n~=5)", "A3 07 04 02 6E 7E 04 01 35"},
    {"(&(a=b)(c=d))", "A0 10 A3 06 04 01 61 04 01 62 A3 06 04 01 63 04 01 64"},
    {"(|(a=b)(!(c=d)))", "A1 12 A3 06 04 01 61 04 01 62 A2 08 A3 06 04 01 63 04 01 64"},
    {"(&(|(a=b)(c=*))(x=y*))", "A0 17 A1 0B A3 06 04 01 61 04 01 62 87 01 63 A4 08 04 01 78 30 03 80 01 79"},
    // The filter ends at its closing parenthesis.
    {"(a=b)tail", "A3 06 04 01 61 04 01 62"},
    {"(a=)", nullptr},             // too short
    {"", nullptr},
    {"a=bcd", nullptr},            // no opening parenthesis
    {"(cn=abc", nullptr},          // no closing one
    {"(=abc)", nullptr},           // no attribute
    {"(abcde)", nullptr},          // no "="
    {"(& (a=b))", nullptr},        // a blank where a sub-filter begins
    {"(&(a=b) )", nullptr},
    {"(&(a=b)(c=\\zz))", nullptr}, // a sub-filter that fails
    {"(cn=\\4)", nullptr},
    {"(cn=a*\\q*)", nullptr},
};

TEST(LDAPFilterTest, TextFormsEncodeToTheirFilterChoices) {
    for (const FilterCase& c : kFilters) {
        LDAPFilter_tx filter(c.text);
        if (c.hex == nullptr) {
            EXPECT_FALSE(filter.IsValid()) << c.text;
            continue;
        }
        ASSERT_TRUE(filter.IsValid()) << c.text;
        EXPECT_EQ(ToHex(Encode(filter)), c.hex) << c.text;
    }
}

TEST(LDAPFilterTest, FailuresAreLoggedWithTheWholeFilter) {
    TestConsole().Clear();
    LDAPFilter_tx shortOne("(a=)");
    EXPECT_TRUE(TestConsole().Contains("LDAPFilter_tx: filter too short (a=)"));
    TestConsole().Clear();
    LDAPFilter_tx blank("(& (a=b))");
    EXPECT_TRUE(TestConsole().Contains("LDAPFilter_tx: filter parse error (& (a=b))"));
}

}  // namespace
