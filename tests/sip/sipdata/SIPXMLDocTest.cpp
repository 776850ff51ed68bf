// Dialog-info XML: documents built and rendered, parsed back, read through
// the pickup queries, and the texts that need the XML escapes.

#include "sip/sipdata/SIPXMLDoc.h"
#include "tests/sip/sipdata/SIPDialogInfoSamples.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A canonical text of an element tree: names, attributes of listed names
// with the values they render, leaf values, children.
std::string Describe(const SIPXMLElement& e) {
    std::string out = SIPXMLElement::GetElementNameStr(e.nameId);
    out += "(";
    // The iterator takes a pointer to a non-const list; the walk itself changes nothing.
    OSListIterator attrs(const_cast<OSIndirectList*>(&e.attrs));
    for (OSListObj* o; (o = attrs.Next()) != nullptr;) {
        auto* a = static_cast<SIPXMLAttr*>(o);
        // Unlisted names are skipped because Render leaves them out too; otherwise a tree and its
        // parsed rendering would not compare equal.
        if (a->nameId != XA_OTHER)
            out += std::string(SIPXMLAttr::GetAttrNameStr(a->nameId)) + "=" + a->RenderedValue().str() + ";";
    }
    out += ")";
    // An element without children shows its value in brackets. One with children shows no value,
    // so text beside children needs a check of its own.
    if (e.children.count == 0)
        return out + "[" + e.RenderedValue().str() + "]";
    out += "{";
    OSListIterator children(const_cast<OSIndirectList*>(&e.children));
    for (OSListObj* o; (o = children.Next()) != nullptr;)
        out += Describe(*static_cast<SIPXMLElement*>(o));
    return out + "}";
}

// Joins the descriptions of the roots in order; a document without roots gives an empty text.
std::string Describe(const SIPXMLDoc& doc) {
    std::string out;
    OSListIterator it(const_cast<OSIndirectList*>(&doc.roots));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        out += Describe(*static_cast<SIPXMLElement*>(o));
    return out;
}

// The text has to be set first, because the document parses its own text member.
bool Parse(SIPXMLDoc& doc, const std::string& text) {
    doc.text = SIPData(text);
    return doc.Parse();
}

// The return value is the text the query ends on. A list passed as out also receives the selected
// elements or attributes; without one, just the text is wanted.
std::string Query(SIPXMLDoc& doc, const std::string& query, OSIndirectList* out = nullptr) {
    return doc.GetInfo(SIPData(query), out).str();
}

// The cast is unchecked, and callers use it after a successful parse, when a root exists.
SIPXMLElement* Root(const SIPXMLDoc& doc) { return static_cast<SIPXMLElement*>(doc.roots.FirstObject()); }

TEST(SIPXMLDocTest, ABuiltDocumentRendersOneElementPerLineAndParsesBack) {
    SIPXMLDoc doc(XD_DIALOG_INFO);
    BuildParkDocument(doc);
    // Render writes its result into doc.text, which the second document then parses.
    ASSERT_TRUE(doc.Render());
    EXPECT_EQ(doc.text.str(),
              "<?xml version=\"1.0\"?>\r\n"
              "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" state=\"full\" "
              "entity=\"sip:park1@pbx.example.com\">\r\n"
              "<dialog id=\"d1\" call-id=\"c1@h\" local-tag=\"lt1\" remote-tag=\"rt1\" direction=\"initiator\">\r\n"
              "<state>confirmed</state>\r\n"
              "<duration>42</duration>\r\n"
              "<local>\r\n"
              "<identity display=\"Anna &amp; Bob &lt;Sales&gt; &quot;1&quot; &apos;2&apos;\">"
              "sip:201@pbx.example.com</identity>\r\n"
              "<target uri=\"sip:201@10.0.0.1?a=1&amp;b=2\"/>\r\n"
              "</local>\r\n"
              "<remote/>\r\n"
              "</dialog>\r\n"
              "</dialog-info>\r\n");
    SIPXMLDoc again(XD_DIALOG_INFO);
    ASSERT_TRUE(Parse(again, doc.text.str()));
    // Comparing trees shows that nothing listed was lost on the way through text; the queries
    // below show that the five escapes are undone again.
    EXPECT_EQ(Describe(again), Describe(doc));
    EXPECT_EQ(Query(again, "element:dialog-info,element:dialog,element:local,element:identity,attr:display"),
              "Anna & Bob <Sales> \"1\" '2'");
    EXPECT_EQ(Query(again, "element:dialog-info,element:dialog,element:local,element:target,attr:uri"),
              "sip:201@10.0.0.1?a=1&b=2");
}

TEST(SIPXMLDocTest, IndentedAndFlatDocumentsReadAlike) {
    SIPXMLDoc indented(XD_DIALOG_INFO);
    ASSERT_TRUE(Parse(indented, kPickupNotify));
    SIPXMLDoc flat(XD_DIALOG_INFO);
    std::string joined;
    // Builds the flat form from the same sample, so the two documents differ in nothing but the
    // white space between elements.
    for (char c : std::string(kPickupNotify)) {
        if (c != '\r' && c != '\n')
            joined += c;
    }
    size_t at;
    // Each round removes one blank after a ">", so an indent of three blanks takes three rounds.
    // The text gets shorter every time, which ends the loop.
    while ((at = joined.find("> ")) != std::string::npos)
        joined.erase(at + 1, 1);
    ASSERT_TRUE(Parse(flat, joined));
    EXPECT_EQ(Describe(flat), Describe(indented));
    // The literal is needed besides the comparison above, since two trees could be alike and both
    // be wrong.
    EXPECT_EQ(Describe(indented),
              "dialog-info(xmlns=urn:ietf:params:xml:ns:dialog-info;version=3;state=full;"
              "entity=sip:201@pbx.example.com;){"
              "dialog(id=as7d900as8;call-id=a84b4c76e66710@pbx.example.com;local-tag=1928301774;"
              "remote-tag=456248;direction=recipient;){"
              "state()[early]"
              "local(){identity(display=Anna Berg;)[sip:201@pbx.example.com]target(uri=sip:201@192.168.10.21;)[]}"
              "remote(){identity()[sip:305@pbx.example.com]target(uri=sip:305@192.168.10.30:5060;transport=udp;)[]}"
              "}}");
}

TEST(SIPXMLDocTest, ThePickupQueriesReadTheDialog) {
    SIPXMLDoc doc(XD_DIALOG_INFO);
    ASSERT_TRUE(Parse(doc, kPickupNotify));
    // A query walks down from the root one name per step, and a final attr step yields that
    // attribute's value. These are the call-id and the two tags of the dialog.
    EXPECT_EQ(Query(doc, "element:dialog-info,element:dialog,attr:call-id"), "a84b4c76e66710@pbx.example.com");
    EXPECT_EQ(Query(doc, "element:dialog-info,element:dialog,attr:local-tag"), "1928301774");
    EXPECT_EQ(Query(doc, "element:dialog-info,element:dialog,attr:remote-tag"), "456248");
    // The value holds ":" and ";" and still comes back whole.
    EXPECT_EQ(Query(doc, "element:dialog-info,element:dialog,element:remote,element:target,attr:uri"),
              "sip:305@192.168.10.30:5060;transport=udp");
}

TEST(SIPXMLDocTest, QueryStepsSelectPositionsIdsAndValues) {
    SIPXMLDoc doc(XD_DIALOG_INFO);
    ASSERT_TRUE(Parse(doc,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dialog-info version=\"1\">\r\n"
                      "<dialog id=\"d1\" call-id=\"c1\"/>\r\n"
                      "<dialog id=\"d2\" call-id=\"c2\"><state>early</state></dialog>\r\n</dialog-info>"));
    // Two dialogs match this path. Without a further step the first one supplies the text, hence
    // "c1" in the first case.
    const std::string dialogs = "element:dialog-info,element:dialog";
    // Positions count from 0, so pos:1 is the second dialog and pos:2 finds nothing. An unlisted
    // name in a step selects all attributes or children, while an unknown kind of step empties the
    // result. A query may have ten steps: two elements, seven positions and one attr still work,
    // and one more position gives an empty text.
    struct Case {
        std::string query;
        std::string result;
    } cases[] = {
        {dialogs + ",attr:call-id", "c1"},
        {dialogs + ",pos:1,attr:call-id", "c2"},
        {dialogs + ",pos:2,attr:call-id", ""},
        {dialogs + ",id:d2,attr:call-id", "c2"},
        {dialogs + ",id:d3,attr:call-id", ""},
        {dialogs + ",pos:1,element:state,value:", "early"},
        {dialogs + ",attr:remote-tag", ""},
        {dialogs + ",attr:x-unknown-name", "d1"},  // every attribute
        {"element:dialog-info,element:x-unknown-name,attr:call-id", "c1"},  // every child
        {"attr:version", ""},
        {"element:dialog-info,attr:version", "1"},
        {"element:dialog-info,bogus:1,element:dialog,attr:call-id", ""},
        {dialogs + ",pos:0,pos:0,pos:0,pos:0,pos:0,pos:0,pos:0,attr:call-id", "c1"},     // ten steps
        {dialogs + ",pos:0,pos:0,pos:0,pos:0,pos:0,pos:0,pos:0,pos:0,attr:call-id", ""},  // eleven
        {" element : dialog-info , element : dialog , attr : call-id ", "c1"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Query(doc, c.query), c.result) << c.query;

    OSIndirectList all;
    // pos:all keeps both dialogs, and the list receives them as elements.
    Query(doc, dialogs + ",pos:all", &all);
    EXPECT_EQ(all.count, 2u);
    OSIndirectList last;
    EXPECT_EQ(Query(doc, dialogs + ",pos:1,attr:call-id", &last), "c2");
    // The list holds what the final step selected, here one attribute, and nothing from the steps
    // before it.
    ASSERT_EQ(last.count, 1u);
    EXPECT_EQ(static_cast<SIPXMLAttr*>(last.FirstObject())->nameId, XA_CALL_ID);
    OSIndirectList element;
    Query(doc, dialogs + ",id:d2", &element);
    ASSERT_EQ(element.count, 1u);
    // The single child tells the two dialogs apart: d1 has none, d2 has its state.
    EXPECT_EQ(static_cast<SIPXMLElement*>(element.FirstObject())->children.count, 1u);
}

TEST(SIPXMLDocTest, LeavesEmptyElementsAndUnlistedNames) {
    SIPXMLDoc doc(XD_DIALOG_INFO);
    ASSERT_TRUE(Parse(doc, "<?xml version=\"1.0\"?>\r\n<dialog-info>\r\n<dialog  id = \"d1\"\r\n   call-id=\"c1\""
                           " x-extra=\"kept\">\r\n<state>confirmed</state>\r\n<local/>\r\n<remote></remote>\r\n"
                           "<state>  early &amp; late </state>\r\n</dialog>\r\n</dialog-info>\r\n"));
    auto* dialog = static_cast<SIPXMLElement*>(Root(doc)->children.FirstObject());
    ASSERT_NE(dialog, nullptr);
    // Blanks around "=", a line break between attributes and a double blank after the name must
    // not change the count.
    ASSERT_EQ(dialog->attrs.count, 3u);
    // Names are trimmed; an unlisted one keeps its text.
    EXPECT_EQ(static_cast<SIPXMLAttr*>(dialog->attrs[0])->nameId, XA_ID);
    EXPECT_EQ(static_cast<SIPXMLAttr*>(dialog->attrs[1])->nameId, XA_CALL_ID);
    auto* extra = static_cast<SIPXMLAttr*>(dialog->attrs[2]);
    EXPECT_EQ(extra->nameId, XA_OTHER);
    EXPECT_EQ(extra->nameText.str(), "x-extra");
    EXPECT_EQ(extra->valueText.str(), "kept");
    ASSERT_EQ(dialog->children.count, 4u);
    auto* state = static_cast<SIPXMLElement*>(dialog->children[0]);
    EXPECT_EQ(state->valueText.str(), "confirmed");
    // Parsing keeps a value as text and sets no id, even for a known word such as "confirmed".
    EXPECT_EQ(state->valueId, XEV_NONE);
    auto* local = static_cast<SIPXMLElement*>(dialog->children[1]);
    EXPECT_EQ(local->nameId, XE_LOCAL);
    // "<local/>" and, further down, "<remote></remote>" must read alike: an empty value and no
    // children.
    EXPECT_EQ(local->valueText.str(), "");
    EXPECT_EQ(local->children.count, 0u);
    EXPECT_EQ(static_cast<SIPXMLElement*>(dialog->children[2])->valueText.str(), "");
    // Unlike names, values keep their outer blanks; the escape in them is undone.
    EXPECT_EQ(static_cast<SIPXMLElement*>(dialog->children[3])->valueText.str(), "  early & late ");

    // An element not in the table ends its parent's children; the rest is
    // the parent's value.
    SIPXMLDoc odd(XD_DIALOG_INFO);
    ASSERT_TRUE(Parse(odd, "<?xml version=\"1.0\"?><dialog-info><dialog><state>early</state><foo>bar</foo>"
                           "<local/></dialog></dialog-info>"));
    auto* oddDialog = static_cast<SIPXMLElement*>(Root(odd)->children.FirstObject());
    ASSERT_EQ(oddDialog->children.count, 1u);
    // The remaining markup is kept as written, so "<local/>" does not become a child either,
    // although its name is listed.
    EXPECT_EQ(oddDialog->valueText.str(), "<foo>bar</foo><local/>");

    // An element with attributes but no value ends in "/>"; an attribute
    // without a value is left out, and so is one of an unlisted name.
    SIPXMLDoc built(XD_DIALOG_INFO);
    // AddElement on the document makes a new root and returns it for filling in.
    SIPXMLElement* target = built.AddElement(XE_TARGET);
    target->AddAttr(XA_URI, "sip:x@h");
    target->AddAttr(XA_PNAME, "");
    target->attrs.Append(new SIPXMLAttr(SIPData("x-extra"), SIPData("1")));
    // A root without a listed name has nothing to be written as, so the rendering below holds the
    // target alone.
    built.AddElement(XE_OTHER);
    built.Render();
    EXPECT_EQ(built.text.str(), "<?xml version=\"1.0\"?>\r\n<target uri=\"sip:x@h\"/>\r\n");
    SIPXMLElement unnamed(XE_OTHER);
    SIPData nothing;
    // Rendered on its own, such an element reports false and leaves the output untouched.
    EXPECT_FALSE(unnamed.Render(nothing));
    EXPECT_EQ(nothing.str(), "");
}

TEST(SIPXMLDocTest, ElementsOfOneNameNestAndSiblingsStayApart) {
    SIPXMLDoc doc(XD_DIALOG_INFO);
    // Every end tag must close its own element. If the "</dialog>" of dialog 2 closed dialog 1,
    // "confirmed" would land in the wrong place; and dialog 3, which ends in "/>", must not reach
    // for the end tag of dialog 4.
    ASSERT_TRUE(Parse(doc, "<?xml version=\"1.0\"?><dialog-info><dialog id=\"1\"><dialog-info></dialog-info>"
                           "<dialog id=\"2\"><state>early</state></dialog><state>confirmed</state></dialog>"
                           "<dialog id=\"3\"/><dialog id=\"4\"><state>trying</state></dialog></dialog-info>"));
    EXPECT_EQ(Describe(doc),
              "dialog-info(){dialog(id=1;){dialog-info()[]dialog(id=2;){state()[early]}state()[confirmed]}"
              "dialog(id=3;)[]dialog(id=4;){state()[trying]}}");
    doc.Render();
    SIPXMLDoc again(XD_DIALOG_INFO);
    ASSERT_TRUE(Parse(again, doc.text.str()));
    EXPECT_EQ(Describe(again), Describe(doc));
}

TEST(SIPXMLDocTest, DocumentsWithoutTheDeclarationOrAListedRootDoNotParse) {
    // Among these are a missing declaration, one with single quotes, another version, a
    // declaration that is not closed, no root at all, an unlisted root and a root without its end.
    const char* cases[] = {
        "",
        "<dialog-info/>",
        "<?xml version='1.0'?><dialog-info/>",
        "<?xml version=\"1.1\"?><dialog-info/>",
        "<?xml version=\"1.0\"<dialog-info/>",
        "<?xml version=\"1.0\"?>",
        "<?xml version=\"1.0\"?><dialogs/>",
        "<?xml version=\"1.0\"?><dialog-info>",
        "<?xml version=\"1.0\"?>< dialog-info/>x",
    };
    for (const char* text : cases) {
        SIPXMLDoc doc(XD_DIALOG_INFO);
        EXPECT_FALSE(Parse(doc, text)) << text;
        // A failed parse must leave no half-read root behind.
        EXPECT_EQ(doc.roots.count, 0u) << text;
    }
    SIPXMLDoc doc(XD_DIALOG_INFO);
    ASSERT_TRUE(Parse(doc, "<?xml version=\"1.0\"?>\r\n<dialog-info/>"));
    // Parsing again replaces the earlier roots; if it added to them, the count would be 2.
    ASSERT_TRUE(Parse(doc, "<?xml version=\"1.0\"?>\r\n<dialog-info/>"));
    EXPECT_EQ(doc.roots.count, 1u);
    doc.Erase();
    EXPECT_EQ(doc.text.str(), "");
    EXPECT_EQ(doc.roots.count, 0u);
}

TEST(SIPXMLAttrTest, ConstructorsAndSettersKeepOneKindOfValue) {
    // A plain C string is looked up in the value table and gets its id, whereas the SIPData
    // constructor below keeps it as text.
    SIPXMLAttr text(XA_DIRECTION, "initiator");
    EXPECT_EQ(text.valueId, XAV_INITIATOR);
    SIPXMLAttr data(XA_DIRECTION, SIPData("initiator"));
    EXPECT_EQ(data.valueId, XAV_NONE);
    EXPECT_EQ(data.valueText.str(), "initiator");
    SIPXMLAttr number(XA_VERSION, 7);
    EXPECT_EQ(number.RenderedValue().str(), "7");
    // Setting one kind of value clears the others: number goes back to -1, which marks that none
    // is set, and RenderedValue follows the new id.
    number.SetValue(XAV_PARTIAL);
    EXPECT_EQ(number.number, -1);
    EXPECT_EQ(number.RenderedValue().str(), "partial");
    number.SetValue(SIPData("x"));
    EXPECT_EQ(number.valueId, XAV_NONE);
    // With both parts given as text, the name and the value are each looked up.
    SIPXMLAttr both(SIPData("state"), SIPData("full"));
    EXPECT_EQ(both.nameId, XA_STATE);
    EXPECT_EQ(both.valueId, XAV_FULL);
    // The element constructor does look up a SIPData value, unlike the attribute constructor that
    // takes a name id.
    SIPXMLElement element(XE_STATE, SIPData("terminated"));
    EXPECT_EQ(element.valueId, XEV_TERMINATED);
    // A number replaces the former word, so both its text and its id are cleared.
    element.SetValue(3);
    EXPECT_EQ(element.valueText.str(), "");
    EXPECT_EQ(element.valueId, XEV_NONE);
    // Unescaping runs over the text once, so "&amp;amp;" becomes "&amp;" and not "&". An escape
    // without its ";" and a numeric reference such as "&#38;" stay as they are.
    EXPECT_EQ(SIPXMLUnescape(SIPData("&amp;amp; &lt &#38; &quot;&apos;")).str(), "&amp; &lt &#38; \"'");
}

}  // namespace
