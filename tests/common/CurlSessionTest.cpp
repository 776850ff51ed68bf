// The HTTP request wrapper against a Python web server of the test's own on
// 127.0.0.1 (and 127.0.0.2 for a second host).

#include "common/CurlSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Runs the Python server as a child and learns its two ports from a line it prints: "PORTS 40001
// 40002" sets port_ to 40001 and secondPort_ to 40002. The child lives as long as this object.
class HttpServer {
public:
    HttpServer() : process_({"python3", TYXORA_HTTP_TEST_SERVER}) {
        std::string line;
        // Without a line in time the members keep their defaults, and Up returns false.
        if (process_.ReadLine(line, 60000))
            std::istringstream(line) >> word_ >> port_ >> secondPort_;
    }
    bool Up() const { return word_ == "PORTS" && port_ > 0 && secondPort_ > 0; }
    int Port() const { return port_; }
    int SecondPort() const { return secondPort_; }
    std::string Failure() const { return process_.Output(); }

private:
    ChildProcess process_;
    std::string word_;
    int port_ = 0;
    int secondPort_ = 0;
};

// All tests of the suite share one server process, while each makes its own session and buffer, so
// no request settings pass from one test to another.
class CurlSessionTest : public testing::Test {
protected:
    static void SetUpTestSuite() { server = new HttpServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // A failed assertion here keeps the test's body from running, and the server's own output goes
    // into the message.
    void SetUp() override { ASSERT_TRUE(server->Up()) << server->Failure(); }

    // The answer in the buffer as text.
    static std::string Text(const CurlBuffer& buf) { return std::string(buf.data, buf.length); }
    // Each of lines is a whole line of the answer.
    static void ExpectLines(const std::string& answer, std::initializer_list<std::string> lines) {
        // Framing the wanted text with line ends rules out partial matches: "query n=-5" does not
        // match "query n=-50". The line end put in front lets the answer's first line match too.
        for (const std::string& line : lines)
            EXPECT_NE(std::string::npos, ("\n" + answer).find("\n" + line + "\n")) << line << " in\n" << answer;
    }
    // The session's next request, given no new fields or form, is a plain GET.
    static void ExpectNextRequestIsAGet(CurlSession& session, CurlBuffer& out) {
        // Uses the URL the session already has. An empty "type " line means that the request
        // carried no content type.
        ASSERT_EQ(CURLE_OK, session.Perform(5));
        const std::string answer = Text(out);
        ExpectLines(answer, {"method GET", "type "});
        // These two checks would also fail if the buffer still held the former answer with its
        // field or part lines.
        EXPECT_EQ(std::string::npos, answer.find("\nfield ")) << answer;
        EXPECT_EQ(std::string::npos, answer.find("\npart ")) << answer;
    }

    static HttpServer* server;
};

HttpServer* CurlSessionTest::server = nullptr;

TEST_F(CurlSessionTest, ErrorStatusDeliversItsPage) {
    CurlSession session;
    CurlBuffer out(256);
    session.SetOutput(&out);
    ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/status?code=%d", server->Port(), 404));
    // An HTTP error status is not a failed transfer: Perform returns CURLE_OK and leaves no error
    // text, so a caller sees the 404 only in the page.
    EXPECT_EQ(CURLE_OK, session.Perform(5));
    EXPECT_EQ("status 404 page", Text(out));
    EXPECT_STREQ("", session.ErrorText());
}

TEST_F(CurlSessionTest, EveryValueOfTheUrlIsEscaped) {
    CurlSession session;
    CurlBuffer out(4096);
    session.SetOutput(&out);
    // A value that tries to add a parameter and a path.
    const char* value = "a b&admin=1/../x?y#z\xc3\xa9";
    // Only the values put into the format are escaped; the "?", "&" and "=" of the format itself
    // keep their meaning.
    ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/echo?q=%s&n=%d", server->Port(), value, -5));
    ASSERT_EQ(CURLE_OK, session.Perform(5));
    const std::string answer = Text(out);
    // The server shows the parameters decoded, so q must come back whole, with its "&admin=1" as
    // part of the value and not as a parameter of its own.
    ExpectLines(answer, {"query q=" + std::string(value), "query n=-5"});
    EXPECT_EQ(std::string::npos, answer.find("query admin=")) << answer;
    // The path as sent shows the escaping itself: "&" becomes %26, and the two UTF-8 bytes of the
    // last letter become %C3%A9.
    EXPECT_NE(std::string::npos, answer.find("path /echo?q=a%20b%26admin%3D1%2F..%2Fx%3Fy%23z%C3%A9&n=-5")) << answer;
}

TEST_F(CurlSessionTest, FormatsThatCannotBeEscapedAreRefused) {
    CurlSession session;
    CurlBuffer out(256);
    session.SetOutput(&out);
    // A value holding the marks the escaping uses.
    EXPECT_FALSE(session.SetURL("http://127.0.0.1:%d/echo?q=%s", server->Port(), "a\x02&b=\x01"));
    // After a refused format there is no URL to request, so Perform fails with an error text of
    // its own instead of sending something half built.
    EXPECT_EQ(CURLE_URL_MALFORMAT, session.Perform(5));
    EXPECT_STRNE("", session.ErrorText());
    EXPECT_FALSE(session.SetFields("a=%s", "\x01"));
}

TEST_F(CurlSessionTest, PostFieldsAreEscapedAndUsedOnce) {
    CurlSession session;
    CurlBuffer out(4096);
    session.SetOutput(&out);
    ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/echo", server->Port()));
    // The "&" inside the first value must not start a new field, so the server has to see two
    // fields and none named role.
    ASSERT_TRUE(session.SetFields("user=%s&count=%u", "x&role=admin y", 7u));
    ASSERT_EQ(CURLE_OK, session.Perform(5));
    const std::string answer = Text(out);
    ExpectLines(answer, {"method POST", "type application/x-www-form-urlencoded", "field user=x&role=admin y",
                         "field count=7"});
    EXPECT_EQ(std::string::npos, answer.find("field role=")) << answer;
    // Perform uses the fields up, so the same session sends a GET next.
    ExpectNextRequestIsAGet(session, out);
}

TEST_F(CurlSessionTest, MultipartFormIsEchoedAndTheNextRequestIsAGet) {
    TempDir dir;
    const std::string path = dir.File("note.txt");
    // The temporary stream ends with this statement, which writes out and closes the file before
    // the form reads it.
    std::ofstream(path) << "file content";
    CurlSession session;
    CurlBuffer out(4096);
    session.SetOutput(&out);
    ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/echo", server->Port()));
    ASSERT_TRUE(session.FormAddValue("subject", "Hello & welcome"));
    ASSERT_TRUE(session.FormAddValue("empty", ""));
    ASSERT_TRUE(session.FormAddFile("attachment", path.c_str()));
    ASSERT_EQ(CURLE_OK, session.Perform(5));
    // The server lists each part as name, file name and content, with "-" where there is no file
    // name. An empty value is still sent as a part.
    ExpectLines(Text(out), {"method POST", "type multipart/form-data", "part subject - Hello & welcome",
                            "part empty - ", "part attachment note.txt file content"});
    ExpectNextRequestIsAGet(session, out);
}

TEST_F(CurlSessionTest, FormWithAMissingFileFails) {
    TempDir dir;
    CurlSession session;
    CurlBuffer out(256);
    session.SetOutput(&out);
    ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/echo", server->Port()));
    // The result is left unchecked on purpose of the test's scope: what counts is that Perform
    // fails and says why.
    session.FormAddFile("attachment", dir.File("absent.txt").c_str());
    EXPECT_NE(CURLE_OK, session.Perform(5));
    EXPECT_STRNE("", session.ErrorText());
}

TEST_F(CurlSessionTest, RedirectsAreFollowedOnlyToHttp) {
    struct Case {
        const char* to;
        int result;
        const char* answer;
    };
    // The first target is relative and is followed on the same server. The others leave HTTP, so
    // they must end in an error with nothing in the buffer.
    const Case cases[] = {
        {"/status?code=201", CURLE_OK, "status 201 page"},
        {"ftp://127.0.0.1:1/file", CURLE_UNSUPPORTED_PROTOCOL, ""},
        {"file:///etc/passwd", CURLE_UNSUPPORTED_PROTOCOL, ""},
        {"dict://127.0.0.1:1/x", CURLE_UNSUPPORTED_PROTOCOL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        CurlSession session;
        CurlBuffer out(256);
        session.SetOutput(&out);
        // The target goes in as an escaped value, so the "?code=201" stays part of it instead of
        // ending up in the first request's query.
        ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/redirect?to=%s", server->Port(), c.to));
        EXPECT_EQ(c.result, session.Perform(5));
        EXPECT_EQ(c.answer, Text(out));
    }
}

TEST_F(CurlSessionTest, CredentialsDoNotFollowARedirectToAnotherHost) {
    struct Case {
        std::string to;
        const char* auth;
    };
    // The second target differs in host and port, although it is the same machine. There the
    // server must report "auth -", meaning that no credentials came with the request.
    const Case cases[] = {
        {"/echo", "auth user:secret\n"},
        {"http://127.0.0.2:" + std::to_string(server->SecondPort()) + "/echo", "auth -\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        CurlSession session;
        CurlBuffer out(4096);
        session.SetOutput(&out);
        session.SetUserPassword("user:secret");
        ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/redirect?to=%s", server->Port(), c.to.c_str()));
        ASSERT_EQ(CURLE_OK, session.Perform(5));
        EXPECT_NE(std::string::npos, Text(out).find(c.auth)) << Text(out);
    }
}

TEST_F(CurlSessionTest, LongAnswerIsCutAtTheBufferAndFlagged) {
    struct Case {
        unsigned long capacity;
        int bytes;
        std::string held;
        bool truncated;
    };
    // One byte of the capacity is kept for the closing zero: 16 bytes hold 15 characters, 41 hold
    // all 40, and 40 hold 39 and set the flag. An empty answer is not truncated.
    const Case cases[] = {
        {16, 40, "012345678901234", true},
        {41, 40, "0123456789012345678901234567890123456789", false},
        {40, 40, "012345678901234567890123456789012345678", true},
        {1, 40, "", true},
        {0, 40, "", true},
        {16, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " bytes for " << c.bytes);
        CurlSession session;
        CurlBuffer out(c.capacity);
        session.SetOutput(&out);
        ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/bytes?n=%d", server->Port(), c.bytes));
        // A cut answer still counts as a success, so only the truncated flag tells it from a
        // complete one.
        EXPECT_EQ(CURLE_OK, session.Perform(5));
        EXPECT_EQ(c.held, Text(out));
        EXPECT_EQ(c.truncated, out.truncated);
        // A buffer of capacity 0 has no byte for the closing zero, so there is nothing to look at.
        if (c.capacity > 0) {
            EXPECT_EQ(0, out.data[out.length]);
        }
    }
}

TEST_F(CurlSessionTest, StreamOutputReplacesTheBuffer) {
    CurlSession session;
    CurlBuffer out(256);
    // The pointer closes the temporary file on every way out of the test, and closing also removes
    // it.
    std::unique_ptr<FILE, int (*)(FILE*)> file(tmpfile(), fclose);
    ASSERT_NE(nullptr, file);
    session.SetOutput(&out);
    // The later call wins: the answer goes to the file alone, and the buffer stays empty.
    session.SetOutput(file.get());
    ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/bytes?n=%d", server->Port(), 25));
    ASSERT_EQ(CURLE_OK, session.Perform(5));
    EXPECT_EQ(0u, out.length);
    EXPECT_EQ(0, out.data[0]);
    fflush(file.get());
    // The position stands behind the 25 bytes written. Going back to the start also allows the
    // stream to change from writing to reading.
    rewind(file.get());
    // Filled with zeros, so the 25 bytes read below end as a string.
    char text[64] = {};
    EXPECT_EQ(25u, fread(text, 1, sizeof text, file.get()));
    EXPECT_STREQ("0123456789012345678901234", text);
}

TEST_F(CurlSessionTest, SlowAnswerHitsTheTimeOut) {
    CurlSession session;
    CurlBuffer out(256);
    session.SetOutput(&out);
    ASSERT_TRUE(session.SetURL("http://127.0.0.1:%d/slow", server->Port()));
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, session.Perform(1));
    // The first letter is left out so that both "Timed out" and "timed out" match.
    EXPECT_NE(nullptr, std::strstr(session.ErrorText(), "imed out")) << session.ErrorText();
}

TEST_F(CurlSessionTest, EachSessionKeepsItsOwnErrorText) {
    // Both sessions are alive at once and fail one after the other. If they shared one error text,
    // the second failure would show up in the first session.
    CurlSession refused, redirected;
    CurlBuffer out(256);
    refused.SetOutput(&out);
    redirected.SetOutput(&out);
    // Port 1 of the loopback has no listener.
    ASSERT_TRUE(refused.SetURL("http://127.0.0.1:%d/", 1));
    ASSERT_TRUE(redirected.SetURL("http://127.0.0.1:%d/redirect?to=%s", server->Port(), "ftp://127.0.0.1:1/"));
    EXPECT_EQ(CURLE_COULDNT_CONNECT, refused.Perform(5));
    // Copied into a string, so that the text can be compared after the other session has failed.
    const std::string refusedText = refused.ErrorText();
    EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, redirected.Perform(5));
    EXPECT_STRNE("", redirected.ErrorText());
    EXPECT_EQ(refusedText, refused.ErrorText());
    EXPECT_NE(refusedText, redirected.ErrorText());

    // The same session is used again after its failure, and a success has to clear the old error
    // text.
    ASSERT_TRUE(refused.SetURL("http://127.0.0.1:%d/bytes?n=%d", server->Port(), 3));
    EXPECT_EQ(CURLE_OK, refused.Perform(5));
    EXPECT_STREQ("", refused.ErrorText());
}

}  // namespace
