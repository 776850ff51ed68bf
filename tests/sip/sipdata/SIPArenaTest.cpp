#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPParameter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

const char kRefer[] =
    "REFER sip:200@pbx SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKr1\r\n"
    "To: <sip:200@pbx>;tag=t1\r\n"
    "From: <sip:300@pbx>;tag=f1\r\n"
    "Call-ID: r1@h\r\n"
    "CSeq: 2 REFER\r\n"
    "Refer-To: <sip:400@pbx?Replaces=c9%40h%3Bto-tag%3Da%3Bfrom-tag%3Db>\r\n"
    "Route: <sip:p1@proxy;lr>, <sip:p2@proxy;lr>\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

std::unique_ptr<SIPMessage> Parse(const char* text) {
    return std::unique_ptr<SIPMessage>(SIPMessage::Parse(SIPData(text)));
}

std::string Line(SIPMsgHdr& header) {
    SIPData out;
    header.Render(&out, true);
    return out.str();
}

// Headers, URIs and parameters come from their message's arena; one that a
// caller takes out must stay whole after the message is gone.
TEST(SIPArenaTest, PartsTakenOutOfAMessageOutliveIt) {
    auto message = Parse(kRefer);
    ASSERT_NE(message, nullptr);
    SIPMsgHdr* referTo = message->GetMsgHdr(HDR_Refer_To);
    SIPMsgHdr* route = message->GetMsgHdr(HDR_Route);
    ASSERT_NE(referTo, nullptr);
    ASSERT_NE(route, nullptr);
    message->headers.Remove(referTo);
    message->headers.Remove(route);

    // A header taken from one message joins another and renders there.
    SIPMessage other(SIP_REQUEST);
    other.AddMsgHdr(route);
    message.reset();

    ASSERT_NE(referTo->uri, nullptr);
    SIPMsgHdr* replaces = referTo->uri->GetMsgHdr(HDR_Replaces);
    ASSERT_NE(replaces, nullptr);
    EXPECT_EQ(replaces->GetBody(), "c9@h;to-tag=a;from-tag=b");
    EXPECT_EQ(replaces->GetParamValue("to-tag"), "a");
    EXPECT_EQ(Line(*referTo).rfind("Refer-To: <sip:400@pbx", 0), 0U);
    delete referTo;

    SIPData text;
    ASSERT_TRUE(other.Render(text));
    EXPECT_NE(text.str().find("\r\nRoute: <sip:p1@proxy;lr>\r\n"), std::string::npos);
    ASSERT_NE(route->uri, nullptr);
    EXPECT_NE(route->uri->GetParam("lr"), nullptr);
}

// A header listed elsewhere as well (by a pooled link) leaves the message's
// own list whole when that other list lets it go.
TEST(SIPArenaTest, HeaderInASecondListStaysInItsMessage) {
    auto message = Parse(kRefer);
    ASSERT_NE(message, nullptr);
    uint32_t count = message->headers.count;
    {
        OSIndirectList routes(0);
        message->GetMsgHdrs(&routes, HDR_Route);
        ASSERT_EQ(routes.count, 2U);
        auto* first = static_cast<SIPMsgHdr*>(routes.FirstObject());
        routes.Remove(first);
        message->headers.Remove(first);
        delete first;
    }
    EXPECT_EQ(message->headers.count, count - 1);
    SIPData text;
    ASSERT_TRUE(message->Render(text));
    EXPECT_NE(text.str().find("\r\nRoute: <sip:p2@proxy;lr>\r\n"), std::string::npos);
    EXPECT_EQ(text.str().find("p1@proxy"), std::string::npos);
}

TEST(SIPArenaTest, ObjectsComeFromTheArenaOfTheInnermostScope) {
    SIPArena* arena = SIPArena::Create();
    {
        SIPArena::Scope scope(arena);
        std::unique_ptr<SIPParameter> inside(new SIPParameter("a", "1"));
        size_t used = arena->Used();
        EXPECT_GT(used, sizeof(SIPParameter));
        {
            SIPArena::Scope none(nullptr);
            std::unique_ptr<SIPParameter> outside(new SIPParameter("b", "2"));
            EXPECT_EQ(arena->Used(), used);
        }
        EXPECT_EQ(SIPArena::Current(), arena);
    }
    EXPECT_EQ(SIPArena::Current(), nullptr);
    SIPArena::Release(arena);
}

// Far more than one block holds: every object keeps its own bytes, and
// they outlive the creator's hold until the last one is deleted.
TEST(SIPArenaTest, ManyObjectsSpanBlocksAndKeepTheArena) {
    SIPArena* arena = SIPArena::Create();
    SIPParameterList list;
    {
        SIPArena::Scope scope(arena);
        for (int i = 0; i < 2000; ++i)
            (new SIPParameter(("p" + std::to_string(i)).c_str(), i))->AppendTo(list);
    }
    SIPArena::Release(arena);
    ASSERT_EQ(list.count, 2000U);
    int i = 0;
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr; ++i) {
        auto* p = static_cast<SIPParameter*>(o);
        EXPECT_EQ(p->name, SIPData(("p" + std::to_string(i)).c_str()));
        EXPECT_EQ(p->value.ConvertInt(), i);
    }
}

}  // namespace
