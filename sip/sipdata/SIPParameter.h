#pragma once
// SIPParameter: one parameter of a header or URI, a name and an optional
// value after "=". SIPParameterList: the parameters of one header or URI in
// text order, which it owns. A parameter is owned by the list of the header,
// URI or SDP line that holds it; call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPOwnLink.h"

class SIPParameter : public OSListObj, public SIPArenaObject {
public:
    // A raw text, split into name and value by Parse.
    explicit SIPParameter(const SIPData& text) : value(text) {}
    SIPParameter(const SIPData& name, const SIPData& value) : name(name), value(value) {}
    SIPParameter(const char* name, const char* value) : name(name), value(value) {}
    SIPParameter(const char* name, int value) : name(name), value(SIPData(value)) {}
    // A raw text split at once, as Parse splits it.
    static SIPParameter* FromRaw(std::string_view raw);
    // Name and value taken from a raw text, as Parse splits it.
    void SplitRaw(std::string_view raw);

    // Splits a raw text at its first "=", spaces removed and the quotes of a
    // quoted value taken off; nothing when the name is already set.
    bool Parse();
    // Appends ";" (unless append), the name and, for a non-empty value, "="
    // and the value. dst null: traces name and value instead.
    void Render(SIPData* dst, bool append) const;
    SIPParameter* Duplicate() const;
    // Removes ";" + name, and its value up to the next ";" or "?", from a
    // header value or URI text, cut into parameters as the list reader cuts
    // it. Only the whole name counts: taking out "maddr" leaves "maddrx" and
    // "maddr x" alone, and takes out "; maddr". The search starts at from, so
    // that a URI's user part, which may hold ";name=" of its own, is passed over.
    void StripFrom(SIPData& text, int from = 0) const;
    // Appends this parameter to list, carried by its own link when that is
    // free (a parameter is owned by one list at a time).
    void AppendTo(OSIndirectList& list) { ownLink_.AppendTo(list, this); }

    SIPData name;
    SIPData value;

private:
    SIPOwnLink ownLink_;
};

class SIPParameterList : public OSIndirectList {
public:
    SIPParameterList() : OSIndirectList(1) {}

    // The first parameter named name (letter case counts), or null. In a
    // list of URI parameters (escaped) names are compared with their escapes
    // decoded, as a URI's parameters are compared.
    SIPParameter* Find(const char* name) const;
    // Its value (escapes decoded in a list of URI parameters), or the empty
    // string.
    SIPData ValueOf(const char* name) const;
    // Takes p out of the list and its text out of text (searched from
    // from on), and deletes it.
    void Remove(SIPParameter* p, SIPData& text, int from = 0);
    // Every parameter named name (and, when given, of that value), likewise.
    void RemoveAll(const SIPData& name, const SIPData* value, SIPData& text, int from = 0);
    // Appends a copy of every parameter of other.
    void CopyFrom(const SIPParameterList& other);
    // Appends ";name=value" for each parameter, in order. An empty piece
    // (no name, no value) is left out: written back as a lone ";" it would
    // read back as no parameter at the end of a URI, so that the URI would
    // differ from one reading of its rendering to the next.
    void Render(SIPData& dst) const;

    // Set for the parameters of a URI, whose names and values may be written
    // with escapes; they are kept as written for rendering.
    bool escaped = false;

private:
    bool Names(const SIPParameter& p, const SIPData& name) const;
    SIPData ValueOf(const SIPParameter& p) const;
};
