/*
 * Reads the text of one XML element into a tree of elements and writes such a tree back, working
 * by plain text search. Parse splits off the start tag, hands any attributes to ParseAttrs, then
 * lets IsolateElement cut one child at a time from the content and calls itself on each.
 * IsolateElement and Parse both find an element's end with MatchingEnd. Render writes names by
 * their table number, so an element whose name is outside the table can be held but not written.
 */
#include "sip/sipdata/SIPXMLElement.h"

#include "sip/sipdata/SIPStackServices.h"

namespace {

// The row of a name is its SIPXMLElementName value: "cseq" is row 13 and XE_CSEQ is 13. A new name
// goes to the same place in both, with XE_OTHER raised to the new row count.
const char* const kNames[XE_OTHER] = {
    "dialog-info", "dialog",   "state",  "duration", "replaces", "referred-by",         "route-set", "hop",
    "local",       "identity", "target", "param",    "session-description", "cseq", "remote",
};

const char* const kValues[XEV_NONE] = {"trying", "proceeding", "early", "confirmed", "terminated"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first blank of text at or after from, before limit; npos for none.
int FirstBlank(const SIPData& text, int from, int limit) {
    for (int i = from; i < limit && i < text.length(); ++i) {
        if (IsBlank(text[i]))
            return i;
    }
    return SIPData::npos;
}

// The position of the end tag "</name>" that closes an element of that name
// whose content begins at from, passing over the end tags of elements of
// the same name nested in it; npos when there is none.
int MatchingEnd(const SIPData& text, const SIPData& name, int from) {
    SIPData open = SIPData("<") + name;
    SIPData close = SIPData("</") + name + ">";
    int depth = 1;
    for (int at = from;;) {
        int end = text.Find(close, at);
        if (end == SIPData::npos)
            return SIPData::npos;
        // A missing start tag gives npos, which has to compare greater than any position for the
        // tests against end to hold.
        int nested = text.Find(open, at);
        int next = nested == SIPData::npos ? SIPData::npos : nested + open.length();
        char after = next < text.length() ? text[next] : '\0';
        // The character after the name tells a nested tag of this name from a longer name: in a
        // search for "dialog", "<dialog-info" goes on with "-" and is passed over.
        if (nested < end && (IsBlank(after) || after == '/' || after == '>')) {
            int gt = text.Find(">", 0, nested);
            if (gt == SIPData::npos || gt > end)
                return SIPData::npos;
            if (text[gt - 1] != '/')
                ++depth;
            at = gt + 1;
            continue;
        }
        if (nested < end) {
            at = nested + open.length();
            continue;
        }
        // With the content "<dialog><state/></dialog></dialog>" depth goes to 2 at the nested
        // start tag, to 1 at position 16 and to 0 at position 25, which is returned.
        if (--depth == 0)
            return end;
        at = end + close.length();
    }
}

// The flag elements must match what the list holds, as it chooses the cast. With all set the name
// test is bypassed, so items with names outside the tables are included.
void Collect(const OSIndirectList& from, OSIndirectList* out, bool all, int id, bool elements) {
    if (out == nullptr)
        return;
    OSListIterator it(const_cast<OSIndirectList*>(&from));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        int nameId = elements ? static_cast<int>(static_cast<SIPXMLElement*>(o)->nameId)
                              : static_cast<int>(static_cast<SIPXMLAttr*>(o)->nameId);
        if (all || nameId == id)
            out->Append(o);
    }
}

}  // namespace

SIPXMLElement::SIPXMLElement(SIPXMLElementName name) : nameId(name), nameText(GetElementNameStr(name)) {}

SIPXMLElement::SIPXMLElement(SIPXMLElementName name, const char* text) : SIPXMLElement(name) { SetValue(text); }

SIPXMLElement::SIPXMLElement(SIPXMLElementName name, const SIPData& text) : SIPXMLElement(name) {
    SetValue(text);
}

SIPXMLElement::SIPXMLElement(SIPXMLElementName name, int n) : SIPXMLElement(name) { number = n; }

SIPXMLElement::SIPXMLElement(SIPXMLElementName name, SIPXMLElementValue value) : SIPXMLElement(name) {
    SetValue(value);
}

SIPXMLElement::SIPXMLElement(const SIPData& name, const SIPData& value)
    : nameId(GetElementNameId(name)), nameText(name), valueId(GetElementValueId(value)), valueText(value) {}

void SIPXMLElement::SetValue(const char* text) { SetValue(SIPData(text)); }

// The number returns to -1, its initial state, since one left from an earlier call would take
// precedence over the new text when rendering.
void SIPXMLElement::SetValue(const SIPData& text) {
    valueText = text;
    valueId = GetElementValueId(text);
    number = -1;
}

void SIPXMLElement::SetValue(int n) {
    number = n;
    valueText.Erase();
    valueId = XEV_NONE;
}

void SIPXMLElement::SetValue(SIPXMLElementValue value) {
    valueId = value;
    valueText = GetElementValueStr(value);
    number = -1;
}

void SIPXMLElement::GetAttrs(OSIndirectList* out, SIPXMLAttrName name) const {
    Collect(attrs, out, name == XA_OTHER, name, false);
}

void SIPXMLElement::GetElements(OSIndirectList* out, SIPXMLElementName name) const {
    Collect(children, out, name == XE_OTHER, name, true);
}

// Only the first "<" is tried: when its name is not in the table the result is false, even if a
// known element follows. out and *id are written only on success.
bool SIPXMLElement::IsolateElement(const SIPData& text, SIPData& out, SIPXMLElementName* id) {
    int lt = text.Find("<");
    if (lt == SIPData::npos)
        return false;
    int gt = text.Find(">", 0, lt);
    if (gt == SIPData::npos)
        return false;
    int nameEnd = FirstBlank(text, lt + 1, gt);
    if (nameEnd == SIPData::npos) {
        // For "<state/>" the slash at 6 comes before the ">" at 7, giving "state"; a slash beyond
        // the ">" belongs to later text and is ignored.
        int slash = text.Find("/", 0, lt + 1);
        nameEnd = slash < gt ? slash : gt;
    }
    SIPData name = text.SubString(lt + 1, nameEnd).RemoveBlanks();
    SIPXMLElementName found = GetElementNameId(name);
    if (found == XE_OTHER)
        return false;
    int end = SIPData::npos;
    if (text[gt - 1] == '/') {
        // An empty-element tag is the whole element; the end tag of a
        // sibling of the same name further on is not its own.
        end = gt + 1;
    } else {
        int at = MatchingEnd(text, name, gt + 1);
        if (at != SIPData::npos) {
            end = at + name.length() + 3;
        } else if ((at = text.Find("/>", 0, lt)) != SIPData::npos) {
            end = at + 2;
        }
    }
    if (end == SIPData::npos)
        return false;
    out = text.SubString(lt, end);
    if (id != nullptr)
        *id = found;
    return true;
}

// Expects nameText to be the name used in text already, as AddElement sets it. Attributes and
// children are added to those present; nothing is cleared first.
bool SIPXMLElement::Parse(const SIPData& text) {
    SIPStackServices::Trace(1, "XMLELEMENTPARSE %s \r\n %s", nameText.c_str(), text.c_str());
    int gt = text.Find(">");
    // The search stops at the ">" so that a blank in the content, as in "<state>a b</state>", is
    // not taken for the start of attributes.
    int blank = FirstBlank(text, 0, gt == SIPData::npos ? text.length() : gt);
    SIPData content;
    if (blank != SIPData::npos && gt != SIPData::npos) {
        ParseAttrs(text.SubString(0, gt + 1), blank + 1);
        content = text.SubString(gt + 1, SIPData::npos);
    } else {
        SIPData open = SIPData("<") + nameText + ">";
        int at = text.Find(open);
        if (at != SIPData::npos)
            content = text.SubString(at + open.length(), SIPData::npos);
    }
    int end = MatchingEnd(content, nameText, 0);
    if (end == SIPData::npos)
        end = content.Find("/>");
    if (end != SIPData::npos)
        content = content.SubString(0, end);
    while (!content.empty()) {
        SIPData child;
        SIPXMLElementName id = XE_OTHER;
        if (!IsolateElement(content, child, &id)) {
            // What holds no further element is the value: "early</state>" was cut to "early"
            // above. Entities are decoded only now, after the tags are split off, so an escaped
            // "<" cannot be mistaken for markup. A line break left after the last child also lands
            // here; Render ignores it while there are children.
            valueText = SIPXMLUnescape(content);
            SIPStackServices::Trace(1, "XMLELEMENTPARSE %s VALUE %s", nameText.c_str(), valueText.c_str());
            break;
        }
        // Find gives the same "<" that IsolateElement started from. Text before the child is
        // dropped, and the content shrinks each round, which ends the loop.
        content = content.SubString(content.Find("<") + child.length(), SIPData::npos);
        SIPStackServices::Trace(1, "XMLELEMENTPARSE %s NEWELEMENT %s", nameText.c_str(), GetElementNameStr(id));
        AddElement(id)->Parse(child);
    }
    return true;
}

// name="value" pairs of a start tag, from from on: the next "=" ends a
// name, the value stands between the double quotes that follow it.
void SIPXMLElement::ParseAttrs(const SIPData& startTag, int from) {
    int at = from;
    while (at < startTag.length()) {
        int equals = startTag.Find("=", 0, at);
        if (equals == SIPData::npos)
            return;
        int open = startTag.Find("\"", 0, equals);
        if (open == SIPData::npos) {
            at = equals + 2;
            continue;
        }
        int close = startTag.Find("\"", 0, open + 1);
        if (close == SIPData::npos)
            return;
        SIPData name = startTag.SubString(at, equals).RemoveBlanks();
        SIPData value = SIPXMLUnescape(startTag.SubString(open + 1, close).RemoveBlanks());
        SIPXMLAttrName id = SIPXMLAttr::GetAttrNameId(name);
        auto* attr = id == XA_OTHER ? new SIPXMLAttr(name, value) : new SIPXMLAttr(id, value);
        attrs.Append(attr);
        SIPStackServices::Trace(1, "XMLELEMENTPARSE %s ATTR NAME %s VALUE %s", nameText.c_str(), name.c_str(),
                                value.c_str());
        // Steps over the closing quote and the separator after it: in <dialog id="a" call-id="b">
        // the first quotes are at 11 and 13, so the next name is read from 15.
        at = close + 2;
    }
}

bool SIPXMLElement::Render(SIPData& out) const {
    const char* name = GetElementNameStr(nameId);
    if (name[0] == '\0')
        return false;
    out += '<';
    out += name;
    OSListIterator attrIt(const_cast<OSIndirectList*>(&attrs));
    for (OSListObj* o; (o = attrIt.Next()) != nullptr;)
        static_cast<SIPXMLAttr*>(o)->Render(out);
    // Children take precedence over the element's own value. The result of a child's Render is
    // ignored, so a child with an unlisted name is left out and the others are still written.
    if (children.count > 0) {
        out += ">\r\n";
        OSListIterator childIt(const_cast<OSIndirectList*>(&children));
        for (OSListObj* o; (o = childIt.Next()) != nullptr;)
            static_cast<SIPXMLElement*>(o)->Render(out);
    } else {
        SIPData value = RenderedValue();
        if (value.empty()) {
            out += "/>\r\n";
            return true;
        }
        out += '>';
        out += SIPXMLEscape(value);
    }
    out += "</";
    out += name;
    out += ">\r\n";
    return true;
}

SIPData SIPXMLElement::RenderedValue() const {
    return SIPXMLRenderedValue(number, valueText, GetElementValueStr(valueId));
}

const char* SIPXMLElement::GetElementNameStr(SIPXMLElementName id) { return SIPXMLTableText(kNames, XE_OTHER, id); }

SIPXMLElementName SIPXMLElement::GetElementNameId(const SIPData& text) {
    return static_cast<SIPXMLElementName>(SIPXMLTableRow(kNames, XE_OTHER, text));
}

const char* SIPXMLElement::GetElementValueStr(SIPXMLElementValue id) {
    return SIPXMLTableText(kValues, XEV_NONE, id);
}

SIPXMLElementValue SIPXMLElement::GetElementValueId(const SIPData& text) {
    return static_cast<SIPXMLElementValue>(SIPXMLTableRow(kValues, XEV_NONE, text));
}
