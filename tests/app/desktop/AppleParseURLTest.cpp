// The addresses the web views load: which beginnings are kept, which get
// "http://", which schemes are refused, and the escaping of bytes.

#include "app/desktop/AppleParseURL.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* url;
    const char* loaded;
};

std::string Parse(const char* url) {
    UString text(url);
    return std::string(static_cast<const char*>(AppleParseURL(text)));
}

}  // namespace

TEST(AppleParseURLTest, WebAddressesKeepTheirBeginningAndOthersGetHttp) {
    // A colon alone does not make a scheme: "pbx:8080/page" is a host with a port and gets the
    // prefix, while "about:blank" is kept. The scheme is matched without regard to case, and its
    // spelling is left as typed.
    const Case cases[] = {
        {"pbx.example/home", "http://pbx.example/home"},
        {"10.0.0.5:8080/users", "http://10.0.0.5:8080/users"},
        {"pbx:8080/page", "http://pbx:8080/page"},
        {"http://pbx/home?user=200", "http://pbx/home?user=200"},
        {"https://pbx/home", "https://pbx/home"},
        {"about:blank", "about:blank"},
        {"HTTPS://pbx/x", "HTTPS://pbx/x"},
        {"", "http://"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(c.url), c.loaded) << c.url;
}

TEST(AppleParseURLTest, OtherSchemesAreRefused) {
    // The first scheme decides: "view-source:" is refused even though an http address follows it.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,<b>x</b>", "ftp://pbx/x",
                            "mailto:someone@example.com", "chrome://settings", "view-source:http://pbx/"})
        EXPECT_EQ(Parse(url), "") << url;
}

TEST(AppleParseURLTest, SpacesControlsAndHighBytesArePercentEscaped) {
    // Escaping goes byte by byte in lower-case hex, so the two bytes of one UTF-8 letter become
    // "%c3%a9". A percent sign already there stays, which keeps "%41" from being escaped twice.
    const Case cases[] = {
        {"http://pbx/a b", "http://pbx/a%20b"},
        {"http://pbx/caf\xe9", "http://pbx/caf%e9"},
        {"http://pbx/\t\x1f~", "http://pbx/%09%1f~"},
        {"http://pbx/%41?x=1&y=%", "http://pbx/%41?x=1&y=%"},
        {"http://pbx/\xc3\xa9", "http://pbx/%c3%a9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(c.url), c.loaded) << c.url;
}
