// Every dialog-info document we render is read by xmllint: it must be
// well-formed, and the texts that needed escaping must read back as they
// were given.

#include "sip/sipdata/SIPXMLDoc.h"
#include "tests/sip/sipdata/SIPDialogInfoSamples.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// A text with every character that XML reserves.
const char kAwkward[] = "A&B <C> \"D\" 'E' &amp; ]]>";

std::string Write(const TempDir& dir, const std::string& name, const SIPData& text) {
    std::string path = dir.File(name);
    std::ofstream(path, std::ios::binary) << text.str();
    return path;
}

void ExpectWellFormed(const std::string& path) {
    ProgramResult lint = RunProgram({"xmllint", "--noout", path});
    EXPECT_EQ(lint.status, 0) << path;
}

// What xmllint reads for an XPath string expression.
std::string XPath(const std::string& path, const std::string& expression) {
    ProgramResult result = RunProgram({"xmllint", "--xpath", expression, path});
    EXPECT_EQ(result.status, 0) << expression;
    if (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result.out;
}

// Every listed element and attribute name, the awkward text in each value.
void BuildEveryName(SIPXMLDoc& doc) {
    SIPXMLElement* root = doc.AddElement(XE_DIALOG_INFO);
    root->AddAttr(XA_XMLNS, "urn:ietf:params:xml:ns:dialog-info");
    for (int a = XA_VERSION; a < XA_OTHER; ++a)
        root->AddAttr(static_cast<SIPXMLAttrName>(a), SIPData(kAwkward));
    for (int e = XE_DIALOG; e < XE_OTHER; ++e) {
        SIPXMLElement* child = root->AddElement(static_cast<SIPXMLElementName>(e), SIPData(kAwkward));
        child->AddAttr(XA_ID, e);
    }
    root->AddElement(XE_DIALOG)->AddElement(XE_STATE, XEV_TERMINATED);
    root->AddElement(XE_LOCAL);
}

TEST(SIPXMLLintTest, RenderedDocumentsAreWellFormed) {
    TempDir dir;

    SIPXMLDoc park(XD_DIALOG_INFO);
    BuildParkDocument(park);
    park.Render();
    std::string parkFile = Write(dir, "park.xml", park.text);
    ExpectWellFormed(parkFile);
    EXPECT_EQ(XPath(parkFile, "string(//*[local-name()='identity']/@display)"), "Anna & Bob <Sales> \"1\" '2'");
    EXPECT_EQ(XPath(parkFile, "string(//*[local-name()='target']/@uri)"), "sip:201@10.0.0.1?a=1&b=2");
    EXPECT_EQ(XPath(parkFile, "string(//*[local-name()='duration'])"), "42");

    SIPXMLDoc every(XD_DIALOG_INFO);
    BuildEveryName(every);
    every.Render();
    std::string everyFile = Write(dir, "every.xml", every.text);
    ExpectWellFormed(everyFile);
    EXPECT_EQ(XPath(everyFile, "string(/*/@display-name)"), kAwkward);
    EXPECT_EQ(XPath(everyFile, "string(/*/*[local-name()='session-description'])"), kAwkward);
    EXPECT_EQ(XPath(everyFile, "count(/*/*)"), "16");

    // A received document, parsed and rendered again from its tree.
    SIPXMLDoc pickup(XD_DIALOG_INFO);
    pickup.text = SIPData(kPickupNotify);
    ASSERT_TRUE(pickup.Parse());
    pickup.Render();
    std::string pickupFile = Write(dir, "pickup.xml", pickup.text);
    ExpectWellFormed(pickupFile);
    EXPECT_EQ(XPath(pickupFile, "string(//*[local-name()='dialog']/@call-id)"), "a84b4c76e66710@pbx.example.com");
    EXPECT_EQ(XPath(pickupFile, "string(//*[local-name()='remote']/*[local-name()='target']/@uri)"),
              "sip:305@192.168.10.30:5060;transport=udp");

    // What xmllint reads our parser reads too.
    SIPXMLDoc back(XD_DIALOG_INFO);
    back.text = every.text;
    ASSERT_TRUE(back.Parse());
    EXPECT_EQ(back.GetInfo(SIPData("element:dialog-info,attr:display-name"), nullptr).str(), kAwkward);
    EXPECT_EQ(back.GetInfo(SIPData("element:dialog-info,element:session-description,value:"), nullptr).str(),
              kAwkward);
}

}  // namespace
