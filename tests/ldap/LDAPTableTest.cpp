/*
 * Checks the in-memory tables of LDAP results from the bottom up: single fields, rows of fields,
 * tables of rows, and the keys a table sort compares. Row() builds the input and Column() reads
 * one field back from each row in table order, so a test can compare a whole result in one line.
 * No server or connection is involved. Several tests pin behaviour that callers could otherwise
 * guess wrongly, such as shared empty objects for missing data and the order of rows with equal
 * sort keys.
 */
#include "ldap/LDAPIndexObj.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"

#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Fields keep the order given and a name may occur twice, which the tests for duplicate names rely
// on.
LDAPRow Row(std::vector<std::pair<const char*, const char*>> fields) {
    LDAPRow row;
    for (const auto& f : fields)
        row.fields.Append(new LDAPField(f.first, f.second));
    return row;
}

// Copying into std::string makes the comparisons go by content, not by pointer. A row without the
// field contributes an empty string, so the result has one entry per row.
std::vector<std::string> Column(const LDAPTable& table, const char* name) {
    std::vector<std::string> values;
    for (int i = 0; i < table.GetRowCount(); ++i)
        values.emplace_back(table[i][name]);
    return values;
}

TEST(LDAPRowTest, FieldsAreFoundByNameWithoutRegardToCase) {
    // With two mail fields the first one wins: the lookup of MAIL below gives a@x, not b@x.
    LDAPRow row = Row({{"dn", "cn=a"}, {"objectClass", "person"}, {"mail", "a@x"}, {"mail", "b@x"}});
    EXPECT_STREQ(row["objectclass"], "person");
    EXPECT_STREQ(row.Get("MAIL")->value, "a@x");
    EXPECT_TRUE(row.Has("ObjectClass"));
    EXPECT_FALSE(row.Has("sn"));
    // A missing name gives the one shared empty field, in every row.
    LDAPRow other;
    EXPECT_EQ(row.Get("sn"), &LDAPRow::EmptyField());
    EXPECT_EQ(other.Get("cn"), &LDAPRow::EmptyField());
    EXPECT_STREQ(row["sn"], "");
}

TEST(LDAPRowTest, FieldSetsOrAppendsAndRenameRenamesEveryMatch) {
    LDAPRow row = Row({{"cn", "a"}, {"Mail", "x"}, {"mail", "y"}});
    row.Field("cn", "%s-%d", "b", 7);
    row.Field("sn", "%s", "Smith");
    EXPECT_STREQ(row["cn"], "b-7");
    EXPECT_STREQ(row["sn"], "Smith");
    // Three fields at the start; setting cn overwrote one in place and sn was appended, which
    // makes four.
    EXPECT_EQ(row.FieldCount(), 4);
    // Matches both Mail and mail. Had only the first been renamed, Has("mail") would still find
    // the other.
    row.Rename("mail", "email");
    EXPECT_FALSE(row.Has("mail"));
    EXPECT_STREQ(row["email"], "x");
}

TEST(LDAPRowTest, CopiesKeepNamesValuesAndFlags) {
    LDAPRow row = Row({{"cn", "a"}, {"sn", "b"}});
    // The value stays b; the call is made for the field it returns, whose flag is then set so that
    // the copies can be checked for it.
    row.Field("sn", "%s", "b").flag = true;
    LDAPRow copy = row;
    // Starts with a field of its own, to show that assignment replaces the old contents instead of
    // appending to them.
    LDAPRow assigned = Row({{"old", "1"}});
    assigned = row;
    // Self-assignment must not free the fields before they have been copied; the loop below would
    // then find them gone.
    assigned = assigned;
    for (const LDAPRow* r : {&copy, &assigned}) {
        EXPECT_EQ(r->FieldCount(), 2);
        EXPECT_FALSE(r->Has("old"));
        EXPECT_STREQ((*r)["cn"], "a");
        EXPECT_TRUE(r->Get("sn")->flag);
        EXPECT_FALSE(r->Get("cn")->flag);
    }
}

// Of these texts just "1" counts as true. Numbers are read from the leading digits, so "12abc"
// gives 12 and "yes" gives 0, and a value too large for an int stops at INT_MAX.
TEST(LDAPRowTest, FieldsConvertToTextFlagAndNumber) {
    const struct {
        const char* value;
        bool flag;
        int number;
    } cases[] = {
        {"1", true, 1}, {"0", false, 0}, {"yes", false, 0}, {"12abc", false, 12},
        {"-40", false, -40}, {"99999999999", false, INT_MAX}, {"", false, 0},
    };
    for (const auto& c : cases) {
        LDAPField field("n", c.value);
        EXPECT_STREQ(static_cast<char*>(field), c.value);
        EXPECT_EQ(static_cast<bool>(field), c.flag) << c.value;
        EXPECT_EQ(static_cast<int>(field), c.number) << c.value;
    }
}

// Names are matched without regard to case, and the mask has one star per character, not per byte:
// the three umlauts take six bytes in UTF-8 but print as three stars.
TEST(LDAPRowTest, PrintMasksPasswordsPinsAndCodes) {
    LDAPRow row = Row({{"cn", "Ann"}, {"userPassword", "hunter2"}, {"PIN", "1234"}, {"loginCode", "äöü"}});
    // The recording console is shared, so lines written earlier must go before the exact
    // comparison.
    TestConsole().Clear();
    row.Print();
    const std::vector<std::string> lines = TestConsole().Writes();
    EXPECT_EQ(lines, (std::vector<std::string>{"LDAPRow attributes=4", "    name=cn\tvalue=Ann",
                                               "    name=userPassword\tvalue=*******", "    name=PIN\tvalue=****",
                                               "    name=loginCode\tvalue=***"}));
}

// Position matters for some characters: a space is escaped at the start or the end, while the one
// inside "Smith, John" stays as it is. An equals sign is left alone.
TEST(LDAPRowTest, DnValuesAreEscaped) {
    const struct {
        const char* value;
        const char* escaped;
    } cases[] = {
        {"abc", "abc"},
        {"Smith, John", "Smith\\, John"},
        {"a+b=c", "a\\+b=c"},
        {"#1", "\\#1"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {"q\"<>;\\", "q\\\"\\<\\>\\;\\\\"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(LDAPRow::EscapeDNValue(c.value), c.escaped) << c.value;
}

TEST(LDAPTableTest, IndexesOutsideTheTableGiveTheEmptyRow) {
    LDAPTable table;
    table += Row({{"cn", "a"}});
    table += Row({{"cn", "b"}});
    EXPECT_STREQ(table[1]["cn"], "b");
    EXPECT_EQ(table.Get(-1), &LDAPTable::EmptyRow());
    EXPECT_EQ(table.Get(2), &LDAPTable::EmptyRow());
    EXPECT_EQ(table[2].Get("cn"), &LDAPRow::EmptyField());
    // At() gives a row that can be changed, so outside the table it returns null instead of the
    // shared empty row. Callers must check before they write.
    EXPECT_EQ(table.At(2), nullptr);
    EXPECT_EQ(table.At(-1), nullptr);
    ASSERT_NE(table.At(0), nullptr);
    // The change shows up through table[0], so At() points at the stored row and not at a copy.
    table.At(0)->Field("cn", "%s", "z");
    EXPECT_STREQ(table[0]["cn"], "z");
}

TEST(LDAPTableTest, CopiesAppendsAndSelfAppends) {
    LDAPTable table;
    table += Row({{"cn", "a"}});
    table += Row({{"cn", "b"}});
    LDAPTable copy(table);
    copy += table;
    EXPECT_EQ(Column(copy, "cn"), (std::vector<std::string>{"a", "b", "a", "b"}));
    // Appending a table to itself must stop at the four rows it had at the start; a loop that
    // followed the growing count would not end.
    copy += copy;
    EXPECT_EQ(copy.GetRowCount(), 8);
    copy = table;
    copy = copy;
    EXPECT_EQ(Column(copy, "cn"), (std::vector<std::string>{"a", "b"}));
    // Renaming in the copy leaves the original's cn fields readable, so the two tables share no
    // rows.
    copy.Rename("cn", "name");
    EXPECT_EQ(Column(copy, "name"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Column(table, "cn"), (std::vector<std::string>{"a", "b"}));
}

TEST(LDAPTableTest, FindLooksAtTheFirstFieldOfTheName) {
    LDAPTable table;
    table += Row({{"cn", "a"}, {"mail", "1"}, {"mail", "2"}});
    table += Row({{"cn", "b"}, {"mail", "2"}});
    // The first row also holds a mail of 2, but only as its second mail field, so the search
    // passes it over and stops at b.
    LDAPRow* found = table.Find("mail", "2");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ((*found)["cn"], "b");
    EXPECT_EQ(table.Find("mail", "3"), nullptr);
    // A missing field reads as empty text, yet it does not match a search for empty text.
    EXPECT_EQ(table.Find("sn", ""), nullptr);
}

struct SortCase {
    // The field name with optional marks in front: $ compares as text, : as date and time, neither
    // as a number. Order is descending unless + is given, and a - after the + makes it descending
    // again.
    const char* key;
    std::vector<std::string> order;  // the "id" column after the sort
};

// Text order ignores case: bob comes before Carl, where a comparison by bytes would put the
// capital first. Dates are day first and compare from the year down, so 31/12/2008 is older than
// 3/12/2009. An empty key leaves the rows as they were.
TEST(LDAPTableTest, SortOrdersByTextNumberOrDateTime) {
    const SortCase cases[] = {
        {"+$sn", {"2", "1", "4", "3"}},  // bob, Carl, dave, Eve
        {"$sn", {"3", "4", "1", "2"}},
        {"priority", {"3", "1", "4", "2"}},  // 30, 20, 10, -5
        {"+priority", {"2", "4", "1", "3"}},
        {"+-priority", {"3", "1", "4", "2"}},
        {"-priority", {"3", "1", "4", "2"}},
        {":when", {"4", "1", "3", "2"}},  // newest first
        {"+:when", {"2", "3", "1", "4"}},
        {"", {"1", "2", "3", "4"}},
    };
    for (const SortCase& c : cases) {
        // Built anew for each key, because Sort() rearranges the table in place and the next case
        // needs the original order.
        LDAPTable table;
        table += Row({{"id", "1"}, {"sn", "Carl"}, {"priority", "20"}, {"when", "9:05 3/12/2009"}});
        table += Row({{"id", "2"}, {"sn", "bob"}, {"priority", "-5"}, {"when", "23:59 31/12/2008"}});
        table += Row({{"id", "3"}, {"sn", "Eve"}, {"priority", "30"}, {"when", "9:04 3/12/2009"}});
        table += Row({{"id", "4"}, {"sn", "dave"}, {"priority", "10"}, {"when", "0:00 4/12/2009"}});
        table.Sort(c.key);
        EXPECT_EQ(Column(table, "id"), c.order) << c.key;
    }
}

// The sort is not stable. Rows a, b, c and d tie on 5 and come out as a, d, c, b, so callers can't
// count on insertion order among equals.
TEST(LDAPTableTest, EqualKeysStandFirstThenTheOthersInReverse) {
    LDAPTable table;
    for (const char* id : {"a", "b", "c", "d"})
        table += Row({{"id", id}, {"k", "5"}});
    table += Row({{"id", "top"}, {"k", "9"}});
    table.Sort("k");
    EXPECT_EQ(Column(table, "id"), (std::vector<std::string>{"top", "a", "d", "c", "b"}));

    LDAPTable one;
    one += Row({{"id", "x"}});
    one.Sort("id");
    EXPECT_EQ(Column(one, "id"), (std::vector<std::string>{"x"}));
}

// Comparing by subtraction would overflow an int here: -2147483648 minus 2147483647 doesn't fit,
// and the order could flip.
TEST(LDAPTableTest, ExtremeNumbersKeepTheirOrder) {
    LDAPTable table;
    table += Row({{"n", "-2147483648"}});
    table += Row({{"n", "2147483647"}});
    table += Row({{"n", "0"}});
    table.Sort("+n");
    EXPECT_EQ(Column(table, "n"), (std::vector<std::string>{"-2147483648", "0", "2147483647"}));
}

// Reading stops at the first part whose separator is wrong, and the parts not reached stay 0. In
// "9:05/3/12" a slash stands where a space is needed, so the date is dropped; several spaces are
// accepted. Text that doesn't begin with a digit gives all zeros.
TEST(LDAPIndexObjTest, DateTimesReadOnlyThePartsThatFollowTheirSeparators) {
    const struct {
        const char* text;
        unsigned hour, minute, day, month, year;
    } cases[] = {
        {"9:05 3/12/2009", 9, 5, 3, 12, 2009},
        {"9:05/3/12", 9, 5, 0, 0, 0},
        {"9:05   3/12", 9, 5, 3, 12, 0},
        {"17", 17, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
        {"x:10 1/1/1", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        LDAPIndexObj key(nullptr, c.text, LDAPIndexObj::kDateTime, true);
        EXPECT_EQ(key.hour, c.hour) << c.text;
        EXPECT_EQ(key.minute, c.minute) << c.text;
        EXPECT_EQ(key.day, c.day) << c.text;
        EXPECT_EQ(key.month, c.month) << c.text;
        EXPECT_EQ(key.year, c.year) << c.text;
    }
}

}  // namespace
