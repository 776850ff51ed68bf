#pragma once
// GenericURI and its classes: a URI text split into its parts. SIPURI holds
// sip: and sips: URIs, TELURI tel: URIs; AbsoluteURI stands for every other
// scheme, which the phone does not accept (its parse always fails). A URI is
// owned by the header, request line or message part that parsed it, and
// owns its parameters and embedded headers. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPParameter.h"
#include "sip/sipdata/SIPTables.h"

class SIPMsgHdr;

class GenericURI : public SIPArenaObject {
public:
    enum { SIP_URI = 0, TEL_URI = 2 };

    GenericURI(int uriType, const SIPData& text) : uriType(uriType), text(text) { parameters.escaped = true; }
    GenericURI(const GenericURI&) = delete;
    GenericURI& operator=(const GenericURI&) = delete;
    virtual ~GenericURI() = default;

    // Splits text into the parts; false when it is no URI of the class.
    virtual bool Parse() = 0;
    // Appends the URI text made from the parts (never a password); dst
    // null: traces it instead.
    virtual void Render(SIPData* dst) const = 0;
    virtual GenericURI* Duplicate() const = 0;
    virtual bool HasUserInfo() const { return !user.empty() || !password.empty(); }

    // A new URI of the class the scheme names, parsed; null when the text is
    // no sip, sips or tel URI.
    static GenericURI* Parse(const SIPData& text);

    int GetURIType() const { return uriType; }
    // The first parameter named name (letter case counts, escapes decoded),
    // or null.
    SIPParameter* GetParam(const char* name) const { return parameters.Find(name); }
    SIPData GetParamValue(const char* name) const { return parameters.ValueOf(name); }
    // The first embedded header of that kind, or null.
    SIPMsgHdr* GetMsgHdr(SIPMessageHeader kind) const;
    // Takes p out of the parameters and the URI text and deletes it.
    void RemoveParam(SIPParameter* p) { parameters.Remove(p, text, ParamsFrom()); }
    void RemoveParam(const SIPData& name) { parameters.RemoveAll(name, nullptr, text, ParamsFrom()); }
    void RemoveParam(const SIPData& name, const SIPData& value) {
        parameters.RemoveAll(name, &value, text, ParamsFrom());
    }
    // Removes ";" + p's name and its value from the URI text.
    void StripParamFromBody(const SIPParameter* p) {
        if (p != nullptr)
            p->StripFrom(text, ParamsFrom());
    }
    // Where in the text the parameters may begin: past a sip URI's user
    // info, whose user part may hold ";" and "=" of its own.
    int ParamsFrom() const;

    int uriType;
    SIPData text;             // as received
    SIPData scheme;           // as written
    SIPData parameterText;
    SIPData headerText;       // the embedded headers, escapes decoded
    SIPData headerTextRaw;    // the same as written, for rendering
    SIPParameterList parameters;
    OSIndirectList headers{1};
    SIPData host;             // empty when the host is a dotted IPv4 address
    SIPData port;
    SIPData address;          // the host when it is a dotted IPv4 address
    SIPData user;
    SIPData password;
    SIPData addressOfRecord;

protected:
    void CopyPartsTo(GenericURI* copy) const;
    // Appends out to dst, or traces it when dst is null.
    static void Deliver(const SIPData& out, SIPData* dst);
};

class SIPURI : public GenericURI {
public:
    explicit SIPURI(const SIPData& text) : GenericURI(SIP_URI, text) {}
    bool Parse() override;
    void Render(SIPData* dst) const override;
    GenericURI* Duplicate() const override;

private:
    void ParseHeaders();
};

class TELURI : public GenericURI {
public:
    explicit TELURI(const SIPData& text) : GenericURI(TEL_URI, text) {}
    bool Parse() override;
    void Render(SIPData* dst) const override;
    GenericURI* Duplicate() const override;

    SIPData globalNumber;  // the number when it begins with "+"
    SIPData localNumber;   // otherwise
};

class AbsoluteURI : public GenericURI {
public:
    explicit AbsoluteURI(const SIPData& text) : GenericURI(SIP_URI, text) {}
    bool Parse() override { return false; }
    void Render(SIPData*) const override {}
    GenericURI* Duplicate() const override { return new AbsoluteURI(SIPData()); }
};
