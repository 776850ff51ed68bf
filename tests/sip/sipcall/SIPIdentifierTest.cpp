/*
 * Checks the identifiers the SIP stack generates: their text form, their uniqueness and the range
 * of the numbers derived from text. Process-wide hooks fix the time, the MAC and the starting
 * clock value, so a repeat cannot be hidden by time moving on. The tests that need a stack build
 * it and call its static generators inside a TriggerThread's Run, with the stack object alive
 * throughout. Hooks that a test sets are put back before it ends.
 */
#include "common/GUID.h"
#include "kernel/OSClock.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>

namespace {

// Uppercase digits are refused as well as non-hex ones. Empty text passes, so callers check the
// length first.
bool AllHex(const std::string& s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

void FrozenTime(uint32_t* seconds, uint32_t* microseconds) {
    *seconds = 1700000000;
    *microseconds = 0;
}

// Counted from the end, the dashes become c, d, e and f, so the 7-character prefix in the second
// case shifts nothing. A lone trailing dash, as in "a-", stays.
TEST(SIPIdentifierTest, DashesAreReplacedFromTheEndOfTheText) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0123abcd-4567-89ef-0123-456789abcdef", "0123abcdf4567e89efd0123c456789abcdef"},
        {"z9hG4bK0123abcd-4567-89ef-0123-456789abcdef", "z9hG4bK0123abcdf4567e89efd0123c456789abcdef"},
        {"abc", "abc"},
        {"a-", "a-"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SIP::WithoutDashes(SIPData(c.in)).str(), c.out) << c.in;
}

// With the clock and the MAC held still, and across two stack objects (as
// two runs of the program would be), no identifier repeats and each keeps
// its text form.
TEST(SIPIdentifierTest, IdentifiersNeverRepeatWithTheClockAndMacFrozen) {
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    GUIDSetMac(mac);
    GUIDSeam::SetTimeSource(FrozenTime);
    // Declared outside the loop so that the second stack's identifiers are compared with the
    // first's: 2 x 500 x 6 = 6000 entries if all differ.
    std::set<std::string> seen;
    TriggerThread owner;
    for (int instance = 0; instance < 2; ++instance) {
        // A failed ASSERT returns from this lambda only, so the hooks below are still cleared.
        owner.Run([&] {
            // Both stacks start from the same clock value.
            OSClockSeam::Set(123456);
            auto stack = std::make_unique<SIP>(0xC0A8010A, 5060);  // 192.168.1.10
            for (int i = 0; i < 500; ++i) {
                std::string tag = SIP::Tag().str();
                std::string branch = SIP::Branch().str();
                std::string callId = SIP::CallIdentifier().str();
                std::string nonce = SIP::RandomString(SIPData("same seed")).str();
                ASSERT_EQ(tag.size(), 36u);
                ASSERT_TRUE(AllHex(tag)) << tag;
                // The 7-character prefix plus 36 hex digits.
                ASSERT_EQ(branch.size(), 43u);
                ASSERT_EQ(branch.rfind("z9hG4bK", 0), 0u);
                ASSERT_TRUE(AllHex(branch.substr(7))) << branch;
                ASSERT_EQ(callId.size(), 36u + 1 + 12);
                ASSERT_EQ(callId.substr(36), "@192.168.1.10");
                ASSERT_GE(nonce.size(), 16u);
                ASSERT_LE(nonce.size(), 32u);
                SIPCall call;
                call.OnNewCall();
                std::string callGuid = call.GetCallId();
                std::string conferenceGuid = call.GetConferenceId();
                ASSERT_EQ(callGuid.size(), 36u);
                ASSERT_EQ(callGuid[8], '-') << callGuid;
                ASSERT_EQ(conferenceGuid.size(), 36u);
                // Random throughout: neither carries the station's MAC.
                ASSERT_NE(callGuid.substr(24), "001122334455") << callGuid;
                ASSERT_NE(conferenceGuid.substr(24), "001122334455") << conferenceGuid;
                for (const std::string& id : {tag, branch, callId, nonce, callGuid, conferenceGuid})
                    ASSERT_TRUE(seen.insert(id).second) << "repeated: " << id;
            }
        });
    }
    GUIDSeam::SetTimeSource(nullptr);
    GUIDSetMac(nullptr);
    OSClockSeam::Reset();
}

TEST(SIPIdentifierTest, ARandomNumberFollowsItsTextInOneMillisecondAndStaysBelow2To24) {
    TriggerThread owner;
    owner.Run([&] {
        auto stack = std::make_unique<SIP>(0x7F000001, 5060);
        OSClockSeam::Set(5000);
        // The clock runs on from the value set; the two calls may straddle
        // a millisecond, so each pair is read until one shares it.
        bool same = false;
        for (int tries = 0; tries < 100 && !same; ++tries) {
            uint32_t before = os_clock();
            uint32_t a = SIP::RandomNumber(SIPData("text"));
            uint32_t b = SIP::RandomNumber(SIPData("text"));
            // Equal readings before and after mean both calls fell within that millisecond.
            if (os_clock() == before) {
                EXPECT_EQ(a, b);
                same = true;
            }
        }
        EXPECT_TRUE(same);
        std::set<uint32_t> numbers;
        for (int i = 0; i < 200; ++i) {
            uint32_t n = SIP::RandomNumber(SIPData(("text" + std::to_string(i)).c_str()));
            // 0xFFFFFF is 2^24 - 1, the largest value allowed.
            EXPECT_LE(n, 0xFFFFFFu);
            numbers.insert(n);
        }
        // Tolerates up to nine repeats among the 200 texts, since distinct texts may share a
        // number.
        EXPECT_GT(numbers.size(), 190u);
        OSClockSeam::Reset();
    });
}

}  // namespace
