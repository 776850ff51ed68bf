#include "sip/SIPParameter.h"

#include "sip/SIP.h"

bool SIPParameter::Parse() {
    if (!name.empty())
        return true;
    size_t equals = value.str().find('=');
    if (equals == std::string::npos) {
        name = value;
        name.RemoveBlanks();
        value.Erase();
        return true;
    }
    int at = static_cast<int>(equals);
    name = value.SubString(0, at).RemoveBlanks();
    value = value.SubString(at + 1, SIPData::npos).RemoveBlanks();
    if (value.length() >= 2 && value[0] == '"' && value[value.length() - 1] == '"') {
        value = value.SubString(1, value.length() - 1);
        value.RemoveBlanks();
    }
    return true;
}

void SIPParameter::Render(SIPData* dst, bool append) const {
    if (dst == nullptr) {
        SIP::Trace(0, "%s\n", name.c_str());
        SIP::Trace(0, "%s\n", value.c_str());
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

void SIPParameter::StripFrom(SIPData& text) const {
    SIPData pattern = SIPData(";") + name;
    for (int at = text.Find(pattern); at != SIPData::npos; at = text.Find(pattern, at + 1)) {
        int after = at + pattern.length();
        char next = after < text.length() ? text[after] : '\0';
        if (next != '\0' && next != '=' && next != ';' && next != '?' && next != ' ' && next != '\t')
            continue;
        int end = text.Find_first_of(SIPData(";?"), after);
        text.replace(at, end, nullptr, 0);
        return;
    }
}

bool SIPParameterList::Names(const SIPParameter& p, const SIPData& name) const {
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
    SIPData wanted(name);
    OSListIterator it(const_cast<SIPParameterList*>(this));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* p = static_cast<SIPParameter*>(o);
        if (Names(*p, wanted))
            return p;
    }
    return nullptr;
}

SIPData SIPParameterList::ValueOf(const char* name) const {
    SIPParameter* p = Find(name);
    return p == nullptr ? SIPData() : ValueOf(*p);
}

void SIPParameterList::Remove(SIPParameter* p, SIPData& text) {
    if (p == nullptr)
        return;
    OSIndirectList::Remove(p);
    p->StripFrom(text);
    delete p;
}

void SIPParameterList::RemoveAll(const SIPData& name, const SIPData* value, SIPData& text) {
    OSListIterator it(this);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* p = static_cast<SIPParameter*>(o);
        if (Names(*p, name) && (value == nullptr || ValueOf(*p) == *value))
            Remove(p, text);
    }
}

void SIPParameterList::CopyFrom(const SIPParameterList& other) {
    OSListIterator it(const_cast<SIPParameterList*>(&other));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        Append(static_cast<SIPParameter*>(o)->Duplicate());
}

void SIPParameterList::Render(SIPData& dst) const {
    OSListIterator it(const_cast<SIPParameterList*>(this));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<SIPParameter*>(o)->Render(&dst, false);
}
