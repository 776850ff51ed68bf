/*
 * Checks the constant tables of the SIP code and the functions that read them: the lookup of
 * methods and headers, the parsing and rendering of status lines, the date header, and the trace
 * output. The table tests compare rows with literal values, so an enum entry added without its
 * table row shows up as a shifted text. The trace tests read back what was written to the shared
 * test console, and their fixture clears that console and restores the global trace level, so that
 * they do not depend on the order of the tests.
 */
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPStatusLine.h"
#include "sip/sipdata/SIPTables.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SIPTablesTest, TablesHoldTheirRows) {
    EXPECT_STREQ(SIPMethods[SIP_INFO], "INFO");
    EXPECT_STREQ(SIPStatusCode[RC_481], "481");
    EXPECT_STREQ(SIPReasonPhrase[RC_481], "Call Leg/Transaction Does Not Exist");
    EXPECT_STREQ(SIPReasonPhrase[RC_NoCode], "No Code");
    EXPECT_STREQ(SIPStatusCode[RC_606], "606");
    EXPECT_STREQ(SIPMsgHdrs[HDR_Via], "Via");
    EXPECT_STREQ(SIPCompactMsgHdrs[HDR_Via], "v");
    EXPECT_EQ(SIPMsgHdrFlags[HDR_Contact], 0x3E);
    EXPECT_EQ(SIPMsgHdrFlags[HDR_P_Preferred_Identity], 0x36);
    EXPECT_STREQ(SIPMsgHdrs[HDR_NoHeader], "NoHeader");
    // Each row must stand at the index of its own header value, because the tables are indexed
    // directly by the enum; a row inserted in the wrong place fails here.
    for (int i = 0; i < SIPMessageHeaderCount; ++i)
        EXPECT_EQ(SIPMsgHdrTable[i].header, i);
    EXPECT_EQ(std::string(SIPSEP), "()<>@,;:\\\"/[]?={} \t");
    EXPECT_STREQ(SIPTransportText(SIP_TCP), "TCP");
    // A value outside the enum, here 7, must give a fixed text instead of an index past the end of
    // a table.
    EXPECT_STREQ(SIPTransportText(static_cast<SIPTransportType>(7)), "UNKNOWN");
}

// SIP method names are case-sensitive, so "invite" is no method. "INVITEX" guards against a
// comparison that stops at the length of the known name, and UPDATE is a real SIP method that this
// table does not hold.
TEST(SIPTablesTest, MethodLookupIsExact) {
    EXPECT_EQ(SIP::ParseMethod(SIPData("invite")), SIP_NOMETHOD);
    EXPECT_EQ(SIP::ParseMethod(SIPData("INFO")), SIP_INFO);
    EXPECT_EQ(SIP::ParseMethod(SIPData("UPDATE")), SIP_NOMETHOD);
    EXPECT_EQ(SIP::ParseMethod(SIPData("INVITEX")), SIP_NOMETHOD);
}

TEST(SIPTablesTest, HeaderLookupByFullOrCompactName) {
    struct Case {
        const char* name;
        SIPMessageHeader header;
    } found[] = {{"v", HDR_Via}, {"V", HDR_Via}, {"via", HDR_Via}, {"call-id", HDR_Call_ID},
                 {"i", HDR_Call_ID}, {"l", HDR_Content_Length}, {"WWW-AUTHENTICATE", HDR_WWW_Authenticate}};
    for (const Case& c : found) {
        const SIPMsgHdrEntry* row = SIP::FindMsgHdr(SIPData(c.name));
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->header, c.header) << c.name;
    }
    // "Vi" and "Viaa" rule out prefix matches in both directions. The empty name must find
    // nothing, although rows without a compact form store an empty string there.
    for (const char* name : {"X-Custom", "a", "", "Vi", "Viaa"})
        EXPECT_EQ(SIP::FindMsgHdr(SIPData(name)), nullptr) << name;
    // Every row answers to its full name in any case, and to its compact form.
    for (const SIPMsgHdrEntry& row : SIPMsgHdrTable) {
        SIPData lower(row.name);
        // The address is compared, not the contents, so the lookup has to return the table's own
        // row.
        EXPECT_EQ(SIP::FindMsgHdr(lower.Lowercase()), &row) << row.name;
        // Looking up an empty compact form returns null, which the next line would dereference.
        if (row.compact[0] != '\0') {
            EXPECT_EQ(SIP::FindMsgHdr(SIPData(row.compact))->header, row.header) << row.name;
        }
    }
}

// A code without a row of its own falls back to the x00 code of its class while its text is kept:
// 477 gives RC_400 with codeText "477". The bounds are tried from both sides with 099 and 700, and
// a missing reason phrase is allowed.
TEST(SIPTablesTest, StatusCodesAreThreeDigitsAndUnknownOnesTakeTheirClass) {
    struct Case {
        const char* line;
        bool ok;
        SIPResponseCode code;
        const char* codeText;
        const char* reason;
    } cases[] = {
        {"SIP/2.0 200 OK", true, RC_200, "200", "OK"},
        {"SIP/2.0 180 Ringing", true, RC_180, "180", "Ringing"},
        {"SIP/2.0 477 Unknown Failure", true, RC_400, "477", "Unknown Failure"},
        {"SIP/2.0 199 Early", true, RC_100, "199", "Early"},
        {"SIP/2.0 699 Odd", true, RC_600, "699", "Odd"},
        {"SIP/2.0 200", true, RC_200, "200", ""},
        {"SIP/2.0 2000 OK", false, RC_NoCode, "", ""},
        {"SIP/2.0 20 OK", false, RC_NoCode, "", ""},
        {"SIP/2.0 099 Low", false, RC_NoCode, "", ""},
        {"SIP/2.0 700 High", false, RC_NoCode, "", ""},
        {"SIP/2.0 2x0 OK", false, RC_NoCode, "", ""},
        {"SIP/2.0", false, RC_NoCode, "", ""},
    };
    for (const Case& c : cases) {
        SIPStatusLine line{SIPData(c.line)};
        EXPECT_EQ(line.Parse(), c.ok) << c.line;
        EXPECT_EQ(line.code, c.code) << c.line;
        // A refused line promises only the false result and RC_NoCode; its text fields are not
        // looked at.
        if (!c.ok)
            continue;
        EXPECT_EQ(line.codeText.str(), c.codeText) << c.line;
        EXPECT_EQ(line.reason.str(), c.reason) << c.line;
    }
}

// For RC_NoCode the code text and the reason phrase come out as two different words, "NoCode" and
// "No Code". The second line shows that the text is already there after construction, without a
// call to Render.
TEST(SIPTablesTest, StatusLineFromCode) {
    SIPStatusLine none(RC_NoCode);
    SIPData rendered;
    none.Render(rendered);
    EXPECT_EQ(rendered.str(), "SIP/2.0 NoCode No Code");
    SIPStatusLine busy(RC_486);
    EXPECT_EQ(busy.text.str(), "SIP/2.0 486 Busy Here");
}

TEST(SIPTablesTest, DateText) {
    SYSTEMTIME t{};
    t.wYear = 2010;
    t.wMonth = 3;
    // SYSTEMTIME counts weekdays from Sunday as 0, so 2 is Tuesday. The single-digit day, hour,
    // minute and second check the padding to two digits.
    t.wDayOfWeek = 2;
    t.wDay = 2;
    t.wHour = 9;
    t.wMinute = 5;
    t.wSecond = 3;
    EXPECT_EQ(SIP::DateText(t).str(), "Date: Tue, 02 Mar 2010 09:05:03 GMT");
    // This text depends on the clock, so only its beginning can be compared.
    EXPECT_EQ(std::string(SIP::DateString()).rfind("Date: ", 0), 0u);
}

class SIPTraceTest : public testing::Test {
protected:
    void SetUp() override {
        TestConsole().Clear();
        saved_ = SIP::trace;
    }
    void TearDown() override { SIP::trace = saved_; }
    int saved_ = 1;
};

// The prefix takes 6 characters, so 2506 have to be printed: pieces of 1000, 1000 and 506. The two
// full pieces are each written with one character more, hence 1001, 1001 and 506.
TEST_F(SIPTraceTest, LongTextsArePrintedInPiecesOfAThousand) {
    SIP::trace = 1;
    std::string text(2500, 'x');
    SIP::Trace(1, "%s", text.c_str());
    std::vector<std::string> writes = TestConsole().Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].substr(0, 6), " SIP  ");
    EXPECT_EQ(writes[0].size(), 1001u);
    EXPECT_EQ(writes[1].size(), 1001u);
    EXPECT_EQ(writes[2].size(), 506u);
    TestConsole().Clear();
    // A level above the current trace level must print nothing at all.
    SIP::Trace(3, "%s", "detail");
    EXPECT_TRUE(TestConsole().Writes().empty());
}

// The second header is lower-case, has a blank before its colon and folds its value onto a next
// line. "abcd" stands on that continuation line, so masking has to run on to the real end of the
// header, and must then stop, since Call-ID stays readable.
TEST_F(SIPTraceTest, CredentialsAreMaskedInEveryTrace) {
    SIP::trace = 1;
    SIP::Trace(1, "%s",
               "REGISTER sip:pbx SIP/2.0\r\nAuthorization: Digest username=\"200\", response=\"6629fae4\"\r\n"
               "proxy-authorization :Digest nonce=\"x\",\r\n  response=\"abcd\"\r\nCall-ID: keep\r\n");
    std::string text = TestConsole().Text();
    EXPECT_EQ(text.find("6629fae4"), std::string::npos);
    EXPECT_EQ(text.find("username"), std::string::npos);
    EXPECT_EQ(text.find("abcd"), std::string::npos);
    EXPECT_NE(text.find("Authorization: ****"), std::string::npos);
    EXPECT_NE(text.find("Call-ID: keep"), std::string::npos);
    EXPECT_NE(text.find("REGISTER sip:pbx"), std::string::npos);
    // A word that is no header name stays readable.
    EXPECT_EQ(SIP::MaskCredentials(SIPData("no authorization here")).str(), "no authorization here");
}

}  // namespace
