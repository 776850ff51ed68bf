#include "sip/sipdata/SIPXMLDoc.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";

// The text with its line ends taken out: each LF, and a CR in front of
// one. The document's last line counts even without a line end.
SIPData JoinLines(const SIPData& text) {
    SIPData joined;
    int n = text.length();
    for (int i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '\n' || (c == '\r' && i + 1 < n && text[i + 1] == '\n'))
            continue;
        joined += c;
    }
    return joined;
}

// One step of a query: the text before the first ":" and after it.
void SplitStep(const SIPData& step, SIPData& key, SIPData& value) {
    int colon = step.Find(":");
    key = step.SubString(0, colon).RemoveBlanks();
    value = colon == SIPData::npos ? SIPData() : step.SubString(colon + 1, SIPData::npos).RemoveBlanks();
}

template <typename T>
T* At(const OSIndirectList& list, int n) {
    return n < 0 ? nullptr : static_cast<T*>(list[n]);
}

// Where a query stands: the current element and attribute, what the last
// element and attribute steps selected, which of them came last, and the
// text found so far.
struct QueryState {
    enum class Kind { None, Elements, Attrs };

    // The children of the current element, or the roots, of that name.
    void SelectElements(const SIPXMLDoc& doc, const SIPData& name) {
        elements.Flush();
        SIPXMLElementName id = SIPXMLElement::GetElementNameId(name);
        if (element != nullptr)
            element->GetElements(&elements, id);
        else
            doc.GetElements(&elements, id);
        element = static_cast<SIPXMLElement*>(elements.FirstObject());
        last = Kind::Elements;
    }
    // The attributes of the current element of that name; the first one's
    // value is the text found.
    void SelectAttrs(const SIPData& name) {
        attributes.Flush();
        if (element != nullptr)
            element->GetAttrs(&attributes, SIPXMLAttr::GetAttrNameId(name));
        attr = static_cast<SIPXMLAttr*>(attributes.FirstObject());
        result = attr != nullptr ? attr->valueText : SIPData();
        last = Kind::Attrs;
    }
    void Position(int n) {
        if (last == Kind::Attrs)
            attr = At<SIPXMLAttr>(attributes, n);
        else
            element = At<SIPXMLElement>(elements, n);
    }
    // The first of the selected elements whose first id attribute is id.
    void SelectById(const SIPData& id) {
        if (last != Kind::Elements)
            return;
        element = nullptr;
        OSListIterator it(&elements);
        for (OSListObj* o; element == nullptr && (o = it.Next()) != nullptr;) {
            auto* candidate = static_cast<SIPXMLElement*>(o);
            OSIndirectList ids;
            candidate->GetAttrs(&ids, XA_ID);
            auto* first = static_cast<SIPXMLAttr*>(ids.FirstObject());
            if (first != nullptr && first->valueText == id)
                element = candidate;
        }
    }
    void AppendSelected(OSIndirectList* out) {
        OSListIterator it(last == Kind::Attrs ? &attributes : &elements);
        for (OSListObj* o; out != nullptr && (o = it.Next()) != nullptr;)
            out->Append(o);
    }
    void AppendCurrent(OSIndirectList* out) const {
        if (last == Kind::Elements && element != nullptr)
            out->Append(element);
        else if (last == Kind::Attrs && attr != nullptr)
            out->Append(attr);
    }

    SIPXMLElement* element = nullptr;
    SIPXMLAttr* attr = nullptr;
    OSIndirectList elements;
    OSIndirectList attributes;
    Kind last = Kind::None;
    SIPData result;
};

}  // namespace

SIPXMLDoc::SIPXMLDoc(SIPXMLDocName name) : text(kDeclaration), docName(name) {}

void SIPXMLDoc::Erase() {
    text.Erase();
    roots.Flush();
}

SIPXMLElement* SIPXMLDoc::AddElement(SIPXMLElementName name) {
    auto* root = new SIPXMLElement(name);
    roots.Append(root);
    return root;
}

void SIPXMLDoc::GetElements(OSIndirectList* out, SIPXMLElementName name) const {
    if (out == nullptr)
        return;
    OSListIterator it(const_cast<OSIndirectList*>(&roots));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (name == XE_OTHER || static_cast<SIPXMLElement*>(o)->nameId == name)
            out->Append(o);
    }
}

bool SIPXMLDoc::Render() {
    text = kDeclaration;
    OSListIterator it(&roots);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<SIPXMLElement*>(o)->Render(text);
    return true;
}

bool SIPXMLDoc::Parse() {
    roots.Flush();
    SIPData joined = JoinLines(text);
    if (joined.Find("<?xml version=\"1.0\"") == SIPData::npos)
        return false;
    int end = joined.Find("?>");
    if (end == SIPData::npos)
        return false;
    SIPData rest = joined.SubString(end + 2, SIPData::npos);
    SIPData element;
    SIPXMLElementName id = XE_OTHER;
    if (!SIPXMLElement::IsolateElement(rest, element, &id))
        return false;
    AddElement(id)->Parse(element);
    return true;
}

SIPData SIPXMLDoc::GetInfo(const SIPData& query, OSIndirectList* out) {
    QueryState state;
    SIPData rest = query;
    bool more = !rest.empty();
    for (int step = 0; step < 10 && more; ++step) {
        bool lastStep = false;
        SIPData item = rest.Parse(",", &lastStep);
        if (lastStep) {
            item = rest;
            more = false;
        }
        SIPData key, value;
        SplitStep(item, key, value);
        if (key == "element")
            state.SelectElements(*this, value);
        else if (key == "attr")
            state.SelectAttrs(value);
        else if (key == "pos" && value == "all")
            state.AppendSelected(out);
        else if (key == "pos")
            state.Position(value.ConvertInt());
        else if (key == "id")
            state.SelectById(value);
        else if (key == "value")
            state.result = state.element != nullptr ? state.element->valueText : SIPData();
        else
            break;
    }
    if (out != nullptr && out->count == 0)
        state.AppendCurrent(out);
    return state.result;
}
