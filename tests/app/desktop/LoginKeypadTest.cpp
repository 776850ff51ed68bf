// The login keypad's text and the dates of the notes table: a keypad text
// of user, star and password logs in as that user; the two date forms
// written with the same numbers give the same time, in winter and summer
// alike.

#include "app/desktop/LoginKeypad.h"
#include "app/desktop/noteItem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Wires a LoginKeypad to plain members in place of a window: the callbacks read and write the text
// field, count the timer resets and record the logins. Press() turns a string into key presses, so
// a test is a key sequence followed by a look at what the members hold.
struct Keypad {
    std::string field;
    int resets = 0;
    std::vector<std::string> logins;
    // The callbacks capture this, so a Keypad must stay where it was made; a copy would go on
    // changing the first one's members.
    LoginKeypad pad{{[this] { return field; }, [this](const std::string& text) { field = text; },
                     [this] { ++resets; },
                     [this](const std::string& user, const std::string& password) {
                         // User and password are joined with a bar, so "123|" shows an empty
                         // password and "|9" an empty user.
                         logins.push_back(user + "|" + password);
                     }}};
    // Presses the keys of text: digits, "*", "#" (log in) and "C" (clear).
    void Press(const std::string& keys) {
        for (char key : keys) {
            if (key == '*')
                pad.LoginOnStar();
            else if (key == '#')
                pad.LoginOnHash();
            else if (key == 'C')
                pad.LoginOnClear();
            else
                pad.LoginOnDigit(key);
        }
    }
};

}  // namespace

TEST(LoginKeypadTest, TheHashKeyLogsInWithTheUserBeforeTheFirstStarAndThePasswordAfterIt) {
    struct Case {
        const char* keys;
        const char* login;
    };
    // Only the first star separates: "12*3*4" gives user 12 and password "3*4". An empty field
    // still logs in, with both parts empty, and "C" drops the 99 typed before it.
    for (const Case& c : std::vector<Case>{
             {"123*456#", "123|456"},
             {"123#", "123|"},
             {"12*3*4#", "12|3*4"},
             {"*9#", "|9"},
             {"#", "|"},
             {"99C123*4#", "123|4"},
         }) {
        SCOPED_TRACE(c.keys);
        Keypad keypad;
        keypad.Press(c.keys);
        EXPECT_EQ(keypad.logins, std::vector<std::string>{c.login});
        EXPECT_EQ(keypad.field, "") << "the code does not stay in the field";
    }
}

TEST(LoginKeypadTest, EveryKeyButTheLoginResetsTheLoginTimer) {
    Keypad keypad;
    // Six keys give six resets, the star and the clear included. The clear empties the field, so
    // only the 4 after it remains.
    keypad.Press("12*3C4");
    EXPECT_EQ(keypad.resets, 6);
    EXPECT_EQ(keypad.field, "4");
    // Logs in with the field as it is and leaves the timer alone. Without a star the whole text is
    // the user.
    keypad.pad.LoginOn();
    EXPECT_EQ(keypad.resets, 6);
    EXPECT_EQ(keypad.logins, std::vector<std::string>{"4|"});
}

namespace {

// Runs with the time zone set, restoring the old one.
class Zone {
public:
    explicit Zone(const char* zone) {
        const char* old = std::getenv("TZ");
        // Remembers whether the variable was set at all, because the destructor has to tell an
        // empty value from none. The value is copied before setenv(), which may make the pointer
        // from getenv() invalid.
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the changed variable; the destructor does the same after
        // restoring it.
        tzset();
    }
    ~Zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(noteItemTest, BothFormsGiveTheSameLocalTimeOnEitherSideOfTheClockChange) {
    Zone zone("Europe/London");
    struct Case {
        const char* timeFirst;
        const char* dateFirst;
        time_t utc;
    };
    // The texts also vary in leading zeros and in the number of spaces. In July London is an hour
    // ahead, so 09:30 there is 08:30 UTC.
    for (const Case& c : std::vector<Case>{
             // 15 January 2027 09:30 GMT, and 15 July 2027 09:30 BST (08:30 UTC).
             {"9:30 15/1/2027", "15/1/2027 9:30", 1800005400},
             {"09:30  15/07/2027", "15/07/2027   09:30", 1815640200},
         }) {
        SCOPED_TRACE(c.timeFirst);
        noteItem a;
        noteItem b;
        ASSERT_TRUE(a.setDateTime(c.timeFirst));
        ASSERT_TRUE(b.setDateTime(c.dateFirst));
        EXPECT_EQ(a.datetime, c.utc);
        EXPECT_EQ(b.datetime, c.utc);
        EXPECT_EQ(a.compareDateTime(b), 0);
    }
}

TEST(noteItemTest, ATextInNeitherFormLeavesTheDateAsItWas) {
    // The texts lack one half, run past a range (hour 25, day 32, month 13), have a character left
    // over, or are no date at all.
    for (const char* text : {"", "15/1/2027", "9:30", "25:00 1/1/2027", "9:30 32/1/2027", "9:30 1/13/2027",
                             "9:30 1/1/2027x", "noon"}) {
        SCOPED_TRACE(text);
        noteItem note;
        const time_t before = note.datetime;
        EXPECT_FALSE(note.setDateTime(text));
        EXPECT_EQ(note.datetime, before);
    }
    // One minute apart across the new year. The earlier one has the larger day and month, so the
    // order must come from the whole time.
    noteItem older;
    noteItem newer;
    ASSERT_TRUE(older.setDateTime("23:59 31/12/2026"));
    ASSERT_TRUE(newer.setDateTime("00:00 1/1/2027"));
    EXPECT_EQ(older.compareDateTime(newer), -1);
    EXPECT_EQ(newer.compareDateTime(older), 1);
}
