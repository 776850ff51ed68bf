/*
 * Splits raw parameter text into name and value, writes it back, and keeps a parameter list in
 * step with the header or URI text it describes. Parse, SplitRaw and FromRaw all cut through
 * Split, and Render is the way back to text. Removal acts on both forms: the object leaves the
 * list and StripFrom cuts its piece out of the text, so the caller must pass the text that belongs
 * to the list. Escapes stay in the stored fields and are decoded only for comparing and for
 * returned values.
 */
#include "sip/sipdata/SIPParameter.h"

#include "sip/sipdata/SIPStackServices.h"

#include <algorithm>

namespace {

// name "=" value, blanks around each taken off and the quotes of a quoted
// value with them; a text without "=" is all name.
void Split(std::string_view raw, SIPData& name, SIPData& value) {
    // The first "=" decides: "a=b=c" gives the name a and the value b=c.
    size_t equals = raw.find('=');
    if (equals == std::string_view::npos) {
        name.Assign(TrimBlanks(raw));
        value.Erase();
        return;
    }
    std::string_view v = TrimBlanks(raw.substr(equals + 1));
    // The size test keeps a value that is one lone quote, which is front and back at once.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = TrimBlanks(v.substr(1, v.size() - 2));
    name.Assign(TrimBlanks(raw.substr(0, equals)));
    value.Assign(v);
}

}  // namespace

bool SIPParameter::Parse() {
    if (!name.empty())
        return true;
    // Split assigns name and value while it still reads its text through a view, so the text is
    // moved out of value first.
    SIPData raw;
    raw = std::move(value);
    Split(raw.View(), name, value);
    return true;
}

void SIPParameter::SplitRaw(std::string_view raw) { Split(raw, name, value); }

SIPParameter* SIPParameter::FromRaw(std::string_view raw) {
    auto* p = new SIPParameter(SIPData(), SIPData());
    Split(raw, p->name, p->value);
    return p;
}

void SIPParameter::Render(SIPData* dst, bool append) const {
    if (dst == nullptr) {
        SIPStackServices::Trace(0, "%s\n", name.c_str());
        SIPStackServices::Trace(0, "%s\n", value.c_str());
        return;
    }
    if (!append)
        *dst += ';';
    *dst += name;
    if (!value.empty()) {
        *dst += '=';
        *dst += value;
    }
}

SIPParameter* SIPParameter::Duplicate() const {
    // Not parsed again: a parameter without a name would take its value for one.
    return new SIPParameter(name, value);
}

void SIPParameter::StripFrom(SIPData& text, int from) const {
    // The text is cut into parameters as the list reader cuts it: from the
    // first ";" on, at each ";" outside a quoted string; a "?" outside one
    // ends them. The first whose name, blanks trimmed, is this one's goes.
    std::string_view t = text.View();
    size_t at = t.find(';', from < 0 ? 0 : static_cast<size_t>(from));
    const size_t n = t.size();
    // Removing lr from h;a=";";lr?s=1 starts at 1; the ";" at 5 is quoted, so the first piece ends
    // at 7 and is named a. The next runs from 7 to the "?" at 10 and matches, which leaves
    // h;a=";"?s=1.
    while (at != std::string_view::npos) {
        size_t end = at + 1;
        bool quoted = false;
        for (; end < n; ++end) {
            char c = t[end];
            if (quoted && c == '\\') {
                ++end;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ';' || c == '?')) {
                break;
            }
        }
        // A backslash as the last character of an open quoted string carries end to n + 1.
        end = std::min(end, n);
        std::string_view raw = t.substr(at + 1, end - at - 1);
        if (TrimBlanks(raw.substr(0, raw.find('='))) == name.View()) {
            // The view t is stale once text changes, so the walk must stop here.
            text.replace(static_cast<int>(at), static_cast<int>(end), nullptr, 0);
            return;
        }
        at = end < n && t[end] == ';' ? end : std::string_view::npos;
    }
}

bool SIPParameterList::Names(const SIPParameter& p, const SIPData& name) const {
    // Only the stored name is decoded: "m%61ddr" in the list matches the argument "maddr", but not
    // "m%61ddr".
    if (!escaped || p.name.Find("%") == SIPData::npos)
        return p.name == name;
    return p.name.ConvertEscaped() == name;
}

SIPData SIPParameterList::ValueOf(const SIPParameter& p) const {
    if (!escaped || p.value.Find("%") == SIPData::npos)
        return p.value;
    return p.value.ConvertEscaped();
}

SIPParameter* SIPParameterList::Find(const char* name) const {
    if (name == nullptr)
        return nullptr;
    OSListIterator it(const_cast<SIPParameterList*>(this));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* p = static_cast<SIPParameter*>(o);
        // Unlike Names, this also accepts a name with escapes exactly as it was written.
        if (p->name == name || (escaped && p->name.Find("%") != SIPData::npos && p->name.ConvertEscaped() == name))
            return p;
    }
    return nullptr;
}

// An absent parameter and one without a value both give the empty string; Find tells them apart.
SIPData SIPParameterList::ValueOf(const char* name) const {
    SIPParameter* p = Find(name);
    return p == nullptr ? SIPData() : ValueOf(*p);
}

void SIPParameterList::Remove(SIPParameter* p, SIPData& text, int from) {
    if (p == nullptr)
        return;
    // The order matters: StripFrom still reads the name of p, so the delete comes last.
    OSIndirectList::Remove(p);
    p->StripFrom(text, from);
    delete p;
}

void SIPParameterList::RemoveAll(const SIPData& name, const SIPData* value, SIPData& text, int from) {
    // The object just returned may be deleted in the loop body, so this relies on the iterator not
    // needing it for its next step.
    OSListIterator it(this);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* p = static_cast<SIPParameter*>(o);
        if (Names(*p, name) && (value == nullptr || ValueOf(*p) == *value))
            Remove(p, text, from);
    }
}

// Copies go behind what the list already holds, and its escaped flag stays as it was.
void SIPParameterList::CopyFrom(const SIPParameterList& other) {
    OSListIterator it(const_cast<SIPParameterList*>(&other));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<SIPParameter*>(o)->Duplicate()->AppendTo(*this);
}

void SIPParameterList::Render(SIPData& dst) const {
    OSListIterator it(const_cast<SIPParameterList*>(this));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* p = static_cast<SIPParameter*>(o);
        if (!p->name.empty() || !p->value.empty())
            p->Render(&dst, false);
    }
}
