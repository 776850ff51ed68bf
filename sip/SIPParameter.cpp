/*
 * Splits parameters into name and value, and keeps lists of them in step with the text they came
 * from. A removal takes the entry out of the list and cuts it from the text the caller passes in.
 * In a list marked escaped, lookups compare decoded names and return decoded values, while the
 * stored forms stay as received, so that rendering repeats them.
 */
#include "sip/SIPParameter.h"

#include "sip/SIP.h"

namespace {

// name "=" value, blanks around each taken off and the quotes of a quoted
// value with them; a text without "=" is all name.
void Split(std::string_view raw, SIPData& name, SIPData& value) {
    // The first "=" divides, so "a=b=c" gives name "a" and value "b=c".
    size_t equals = raw.find('=');
    if (equals == std::string_view::npos) {
        name.Assign(TrimBlanks(raw));
        value.Erase();
        return;
    }
    std::string_view v = TrimBlanks(raw.substr(equals + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = TrimBlanks(v.substr(1, v.size() - 2));
    name.Assign(TrimBlanks(raw.substr(0, equals)));
    value.Assign(v);
}

}  // namespace

bool SIPParameter::Parse() {
    // An unsplit parameter keeps its whole text in value, so a name means that the work is done
    // and a repeated call changes nothing.
    if (!name.empty())
        return true;
    SIPData raw;
    // Split writes to value while it reads the raw text, so the text must first move to storage of
    // its own.
    raw = std::move(value);
    Split(raw.View(), name, value);
    return true;
}

void SIPParameter::SplitRaw(std::string_view raw) { Split(raw, name, value); }

// The caller owns the new parameter.
SIPParameter* SIPParameter::FromRaw(std::string_view raw) {
    auto* p = new SIPParameter(SIPData(), SIPData());
    Split(raw, p->name, p->value);
    return p;
}

void SIPParameter::Render(SIPData* dst, bool append) const {
    if (dst == nullptr) {
        SIP::Trace(0, "%s\n", name.c_str());
        SIP::Trace(0, "%s\n", value.c_str());
        return;
    }
    // With append set the separator is left out and the name follows directly on what dst holds.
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

// Cuts the first parameter of this name. Stripping "tag" from ";tagged=1;tag=2;lr" passes over
// ";tagged", because a "g" follows the match, and leaves ";tagged=1;lr".
void SIPParameter::StripFrom(SIPData& text, int from) const {
    SIPData pattern = SIPData(";") + name;
    for (int at = text.Find(pattern, from < 0 ? 0 : from); at != SIPData::npos; at = text.Find(pattern, at + 1)) {
        int after = at + pattern.length();
        char next = after < text.length() ? text[after] : '\0';
        if (next != '\0' && next != '=' && next != ';' && next != '?' && next != ' ' && next != '\t')
            continue;
        // A "?" opens the header part of a URI, which has to survive the cut.
        int end = text.Find_first_of(SIPData(";?"), after);
        text.replace(at, end, nullptr, 0);
        return;
    }
}

bool SIPParameterList::Names(const SIPParameter& p, const SIPData& name) const {
    // Only a stored name that holds "%" needs decoding; the name asked for is taken as plain text.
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
        if (p->name == name || (escaped && p->name.Find("%") != SIPData::npos && p->name.ConvertEscaped() == name))
            return p;
    }
    return nullptr;
}

// A missing parameter and one without a value both give empty text; Find tells them apart.
SIPData SIPParameterList::ValueOf(const char* name) const {
    SIPParameter* p = Find(name);
    return p == nullptr ? SIPData() : ValueOf(*p);
}

void SIPParameterList::Remove(SIPParameter* p, SIPData& text, int from) {
    if (p == nullptr)
        return;
    OSIndirectList::Remove(p);
    // The cut needs the parameter's name, so it comes before the delete.
    p->StripFrom(text, from);
    delete p;
}

void SIPParameterList::RemoveAll(const SIPData& name, const SIPData* value, SIPData& text, int from) {
    OSListIterator it(this);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* p = static_cast<SIPParameter*>(o);
        // Removes the object that Next has just returned, so the loop depends on an iterator that
        // can go on after that.
        if (Names(*p, name) && (value == nullptr || ValueOf(*p) == *value))
            Remove(p, text, from);
    }
}

// Appends duplicates behind the entries already here, so the two lists share no objects.
void SIPParameterList::CopyFrom(const SIPParameterList& other) {
    OSListIterator it(const_cast<SIPParameterList*>(&other));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<SIPParameter*>(o)->Duplicate()->AppendTo(*this);
}

void SIPParameterList::Render(SIPData& dst) const {
    OSListIterator it(const_cast<SIPParameterList*>(this));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* p = static_cast<SIPParameter*>(o);
        // An entry with neither name nor value would leave a lone semicolon.
        if (!p->name.empty() || !p->value.empty())
            p->Render(&dst, false);
    }
}
