#pragma once
// SIPXMLElement: one element of a dialog-info XML document, its name and
// value numbered by the dialog package's tables, its attributes and its
// child elements in document order. Parses one isolated element text and
// renders itself one element per line. Not a general XML reader: it knows
// start tags with double-quoted attributes, end tags, empty-element tags,
// text content and the five predefined entities. Owned by its parent or
// document; owns its attributes and children. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPXMLAttr.h"

#include <utility>

enum SIPXMLElementName : int {
    XE_DIALOG_INFO = 0, XE_DIALOG, XE_STATE, XE_DURATION, XE_REPLACES, XE_REFERRED_BY, XE_ROUTE_SET, XE_HOP,
    XE_LOCAL, XE_IDENTITY, XE_TARGET, XE_PARAM, XE_SESSION_DESCRIPTION, XE_CSEQ, XE_REMOTE,
    XE_OTHER = 15,  // a name not in the table; as a selector, every element
};

enum SIPXMLElementValue : int {
    XEV_TRYING = 0, XEV_PROCEEDING, XEV_EARLY, XEV_CONFIRMED, XEV_TERMINATED,
    XEV_NONE = 5,
};

class SIPXMLElement : public OSListObj {
public:
    explicit SIPXMLElement(SIPXMLElementName name);
    SIPXMLElement(SIPXMLElementName name, const char* text);
    SIPXMLElement(SIPXMLElementName name, const SIPData& text);
    SIPXMLElement(SIPXMLElementName name, int number);
    SIPXMLElement(SIPXMLElementName name, SIPXMLElementValue value);
    SIPXMLElement(const SIPData& name, const SIPData& value);

    void SetValue(const char* text);
    void SetValue(const SIPData& text);
    void SetValue(int n);
    void SetValue(SIPXMLElementValue value);
    void GetValue(SIPXMLElementValue& value) const { value = valueId; }
    void GetValue(SIPData& text) const { text = valueText; }
    void GetValue(int& n) const { n = number; }

    // A new attribute or child of any of the constructor forms, appended.
    template <typename... Value>
    SIPXMLAttr* AddAttr(SIPXMLAttrName name, Value&&... value) {
        auto* attr = new SIPXMLAttr(name, std::forward<Value>(value)...);
        attrs.Append(attr);
        return attr;
    }
    template <typename... Value>
    SIPXMLElement* AddElement(SIPXMLElementName name, Value&&... value) {
        auto* element = new SIPXMLElement(name, std::forward<Value>(value)...);
        children.Append(element);
        return element;
    }
    // Appends the attributes (children) of that name, all for XA_OTHER
    // (XE_OTHER); out does not own them.
    void GetAttrs(OSIndirectList* out, SIPXMLAttrName name) const;
    void GetElements(OSIndirectList* out, SIPXMLElementName name) const;

    // The first element of text whose name is in the table: true with its
    // whole text in out and its name in *id. The element begins at the
    // first "<" of text and ends with its empty-element tag, or with the end
    // tag that matches its start tag (elements of the same name may nest),
    // or, for want of one, at the first "/>".
    static bool IsolateElement(const SIPData& text, SIPData& out, SIPXMLElementName* id);
    // Reads an isolated element text into this element; always true.
    bool Parse(const SIPData& text);
    // Appends the element, its attributes and children, one element per
    // line; false, nothing written, for a name not in the table.
    bool Render(SIPData& out) const;
    // A leaf's value as it renders: the number when there is one, else the
    // text, else the table text.
    SIPData RenderedValue() const;

    static const char* GetElementNameStr(SIPXMLElementName id);
    static SIPXMLElementName GetElementNameId(const SIPData& text);
    static const char* GetElementValueStr(SIPXMLElementValue id);
    static SIPXMLElementValue GetElementValueId(const SIPData& text);

    SIPXMLElementName nameId;
    SIPData nameText;
    SIPXMLElementValue valueId = XEV_NONE;
    SIPData valueText;
    int32_t number = -1;
    OSIndirectList attrs{1};
    OSIndirectList children{1};

private:
    void ParseAttrs(const SIPData& startTag, int from);
};
