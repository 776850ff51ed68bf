/*
 * Checks how header values are split into their parts and put together again. Most tests parse one
 * value, compare the resulting fields and then render the header, so reading and writing are held
 * to the same text. Via has a table of its own, because there a parse can fail and the address may
 * come from a parameter. The last tests cover copies and the registry of live headers, which is
 * shared state and is therefore measured by differences.
 */
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPParameter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The result of Parse is dropped here, so a test about values that must fail has to build the
// header itself.
std::unique_ptr<SIPMsgHdr> Header(const char* name, const char* value, SIPMessageHeader kind) {
    auto header = std::make_unique<SIPMsgHdr>(name, value, kind);
    header->Parse();
    return header;
}

// With whole set the header name is written; without it a continuation element gives only a comma
// and its value.
std::string Rendered(SIPMsgHdr& header, bool whole = true) {
    SIPData out;
    header.Render(&out, whole);
    return out.str();
}

TEST(SIPMsgHdrTest, NameAddrForms) {
    // valueAfter is what GetBody returns once the address is taken off, so ";tag=a1" remains of
    // the first To. Where no address is taken, as for "*", the Route with an unclosed quote and
    // Call-Info, the entire value stays there. Escapes in a display name are kept as written, and
    // an empty quoted name isn't rendered again.
    struct Case {
        const char* name;
        const char* value;
        SIPMessageHeader kind;
        const char* display;
        const char* uriText;
        bool bracketed;
        const char* valueAfter;
        const char* tag;
        const char* rendered;
    } cases[] = {
        {"To", "\"Bob Smith\" <sip:200@pbx>;tag=a1", HDR_To, "Bob Smith", "sip:200@pbx", true, ";tag=a1", "a1",
         "To: \"Bob Smith\" <sip:200@pbx>;tag=a1"},
        {"From", "sip:300@pbx;tag=9", HDR_From, "", "sip:300@pbx", false, ";tag=9", "9", "From: sip:300@pbx;tag=9"},
        {"f", "Anna <sip:a@h>", HDR_From, "Anna", "sip:a@h", true, "", "", "f: Anna <sip:a@h>"},
        {"To", "<sip:a@h>;x=\"q\";tag=t", HDR_To, "", "sip:a@h", true, ";x=\"q\";tag=t", "t",
         "To: <sip:a@h>;x=\"q\";tag=t"},
        {"To", "\"a<b> \\\"c\\\"\" <sip:a@h>", HDR_To, "a<b> \\\"c\\\"", "sip:a@h", true, "", "",
         "To: \"a<b> \\\"c\\\"\" <sip:a@h>"},
        {"Contact", "\"\" <sip:a@h>", HDR_Contact, "", "sip:a@h", true, "", "", "Contact: <sip:a@h>"},
        {"Contact", "*", HDR_Contact, "", "", true, "*", "", "Contact: *"},
        {"Route", "\"<sip:a;lr>, <sip:b;lr>", HDR_Route, "", "", true, "\"<sip:a;lr>, <sip:b;lr>", "",
         "Route: \"<sip:a;lr>, <sip:b;lr>"},
        {"Call-Info", "<im:x>;purpose=icon", HDR_Call_Info, "", "", true, "<im:x>;purpose=icon", "",
         "Call-Info: <im:x>;purpose=icon"},
    };
    for (const Case& c : cases) {
        auto h = Header(c.name, c.value, c.kind);
        EXPECT_EQ(h->displayName.str(), c.display) << c.value;
        EXPECT_EQ(h->uriText.str(), c.uriText) << c.value;
        // Rows without an address skip these two checks, so their bracketed column has no effect.
        if (c.uriText[0] != '\0') {
            EXPECT_EQ(h->bracketed, c.bracketed) << c.value;
            EXPECT_NE(h->uri, nullptr) << c.value;
        }
        EXPECT_EQ(h->GetBody().str(), c.valueAfter) << c.value;
        EXPECT_EQ(h->GetParamValue("tag").str(), c.tag) << c.value;
        EXPECT_EQ(Rendered(*h), c.rendered) << c.value;
    }
    auto to = Header("To", "\"Bob Smith\" <sip:200@pbx>;tag=a1", HDR_To);
    // The address of record leaves out the scheme, the display name and the header parameters.
    EXPECT_EQ(to->GetAddressOfRecord().str(), "200@pbx");
    EXPECT_EQ(to->ParamCount(), 1);
    EXPECT_EQ(Header("Call-Info", "<im:x>;purpose=icon", HDR_Call_Info)->GetParamValue("purpose").str(), "icon");
}

TEST(SIPMsgHdrTest, ViaByItsGrammar) {
    struct Case {
        const char* value;
        bool ok;
        SIPTransportType transport;
        const char* address;
        const char* port;
        const char* sentBy;
    } cases[] = {
        {"SIP/2.0/TCP 10.1.1.5:5070;branch=z9hG4bKx;maddr=10.1.1.9", true, SIP_TCP, "10.1.1.9", "5070",
         "10.1.1.5:5070"},
        {"SIP/2.0/UDP pbx", true, SIP_UDP, "pbx", "5060", "pbx"},
        {"SIP / 2.0 / TLS  host.example : 5061 ;branch=z9hG4bK1", true, SIP_TLS, "host.example", "5061",
         "host.example:5061"},
        {"SIP/2.0/udp\thost;rport", true, SIP_UDP, "host", "5060", "host"},
        {"SIP/2.0/TCP [2001:db8::9]:5062;branch=z9hG4bK2", true, SIP_TCP, "[2001:db8::9]", "5062",
         "[2001:db8::9]:5062"},
        {"SIP/2.0/UDP ;branch=x", false, SIP_UDP, "", "", ""},
        {"SIP/2.0/UDP", false, SIP_UDP, "", "", ""},
        {"SIP/2.0 host", false, SIP_UDP, "", "", ""},
        {"SIP/2.0/UDP host:port", false, SIP_UDP, "", "", ""},
        {"SIP/2.0/UDP host:99999", false, SIP_UDP, "", "", ""},
    };
    for (const Case& c : cases) {
        SIPMsgHdr via("Via", c.value, HDR_Via);
        EXPECT_EQ(via.Parse(), c.ok) << c.value;
        // For a refused value only the result counts; the other columns of those rows are never
        // compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(via.transport, c.transport) << c.value;
        EXPECT_EQ(via.address.str(), c.address) << c.value;
        EXPECT_EQ(via.port.str(), c.port) << c.value;
        EXPECT_EQ(via.sentBy.str(), c.sentBy) << c.value;
    }
}

TEST(SIPMsgHdrTest, ParametersAddedAndRemoved) {
    auto via = Header("Via", "SIP/2.0/UDP 10.0.0.9:5060;rport;branch=z9hG4bK77", HDR_Via);
    // A new parameter goes to the end, so the order of those already there is kept. Removing rport
    // later must take its semicolon along.
    via->AddParam("received", SIPData("10.0.0.2"));
    EXPECT_EQ(Rendered(*via), "Via: SIP/2.0/UDP 10.0.0.9:5060;rport;branch=z9hG4bK77;received=10.0.0.2");
    via->RemoveParam("rport");
    EXPECT_EQ(Rendered(*via), "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK77;received=10.0.0.2");
    EXPECT_EQ(via->GetParam("rport"), nullptr);
    EXPECT_EQ(via->GetParamValue("received").str(), "10.0.0.2");

    auto type = Header("Content-Type", "application/sdp;charset=x", HDR_Content_Type);
    // GetBody keeps the parameters in the value even though GetParamValue can look them up.
    EXPECT_EQ(type->GetBody().str(), "application/sdp;charset=x");
    EXPECT_EQ(type->GetParamValue("charset").str(), "x");
    EXPECT_EQ(Header("Content-Length", "  142", HDR_Content_Length)->GetBodyAsNumeric(10), 142u);
}

TEST(SIPMsgHdrTest, LongValuesRenderWhole) {
    // The branch is 907 characters long, so a fixed small buffer in rendering or copying would cut
    // it short.
    std::string branch = "z9hG4bK" + std::string(900, 'b');
    std::string value = "SIP/2.0/UDP h;branch=" + branch;
    auto via = Header("Via", value.c_str(), HDR_Via);
    EXPECT_EQ(Rendered(*via), "Via: " + value);
    std::unique_ptr<SIPMsgHdr> copy(via->Duplicate());
    EXPECT_EQ(copy->GetParamValue("branch").str(), branch);
}

TEST(SIPMsgHdrTest, DuplicateOfAContinuationElement) {
    auto route = Header("Route", "<sip:b;lr>", HDR_Route);
    // The flag is set by hand because parsing a single value gives no reason to set it. The copy
    // must carry it over, or its short form would lose the leading comma.
    route->continuation = true;
    std::unique_ptr<SIPMsgHdr> copy(route->Duplicate());
    EXPECT_TRUE(copy->continuation);
    EXPECT_EQ(Rendered(*copy, true), "Route: <sip:b;lr>");
    EXPECT_EQ(Rendered(*copy, false), ",<sip:b;lr>");
    ASSERT_NE(copy->uri, nullptr);
    EXPECT_NE(copy->uri->GetParam("lr"), nullptr);
}

TEST(SIPMsgHdrTest, LiveHeadersAreRegistered) {
    SIPRegistry& registry = SIPMsgHdr::Registry();
    // Headers made elsewhere may still be alive, so the test compares with these starting values
    // and not with fixed numbers.
    int before = registry.Size();
    int32_t created = registry.Created();
    int32_t destroyed = registry.Destroyed();
    {
        SIPMsgHdr a("Subject", "x", HDR_Subject);
        SIPMsgHdr b("Subject", "y", HDR_Subject);
        EXPECT_EQ(registry.Size(), before + 2);
        int seen = 0;
        // Walks the list by address: the size alone wouldn't show that it is these two headers
        // that were entered.
        OSLinkIterator it(registry.Head());
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            seen += (o == &a || o == &b) ? 1 : 0;
        EXPECT_EQ(seen, 2);
    }
    // Both headers end with the block above. They must leave the list, while the created count
    // keeps its gain of two.
    EXPECT_EQ(registry.Size(), before);
    EXPECT_EQ(registry.Created(), created + 2);
    EXPECT_EQ(registry.Destroyed(), destroyed + 2);
}

}  // namespace
