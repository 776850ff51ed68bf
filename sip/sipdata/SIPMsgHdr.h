#pragma once
// SIPMsgHdr: one header of a SIP message, its value held in a value scanner
// and, as the header's syntax flags say, taken apart into a display name, a
// URI, parameters and, for Via, the sent-by address, port and transport. A
// comma-separated header is one SIPMsgHdr per element, the later ones marked
// as continuations. Owned by the message (or URI) whose header list holds
// it; owns its URI and parameters. Every live header is in Registry().
// Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/GenericURI.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPMHBody.h"
#include "sip/sipdata/SIPOwnLink.h"
#include "sip/sipdata/SIPParameter.h"
#include "sip/sipdata/SIPRegistry.h"
#include "sip/sipdata/SIPTables.h"

#include <memory>


class SIPMsgHdr : public OSListObj, public SIPArenaObject {
public:
    explicit SIPMsgHdr(SIPMessageHeader kind);
    SIPMsgHdr(const char* name, int value, SIPMessageHeader kind);
    SIPMsgHdr(const char* name, const char* value, SIPMessageHeader kind);
    SIPMsgHdr(const char* name, const SIPData& value, SIPMessageHeader kind);
    SIPMsgHdr(const SIPData& name, const SIPData& value, SIPMessageHeader kind);
    SIPMsgHdr(const SIPData& name, SIPData&& value, SIPMessageHeader kind);
    SIPMsgHdr(const SIPMsgHdr&) = delete;
    SIPMsgHdr& operator=(const SIPMsgHdr&) = delete;
    ~SIPMsgHdr() override;

    // Takes the value apart by the flags; once only, later calls give the
    // first result. False only for a Via that is no Via.
    virtual bool Parse(bool = false);
    // Takes text as the value of a header made without one and parses it as
    // Parse does. A header with a URI keeps only what its parts leave of
    // the text, so the whole of it is never copied in.
    bool ParseValue(std::string_view text);
    // Appends "name: value" made from the parts, or "," and the value for a
    // continuation element when whole is false; dst null: traces it.
    virtual void Render(SIPData* dst, bool whole);
    // A new header made from this one's rendering, parsed.
    SIPMsgHdr* Duplicate();
    // Appends this header to list, carried by its own link when that is
    // free (a header is owned by one list at a time).
    void AppendTo(OSIndirectList& list) { ownLink_.AppendTo(list, this); }

    void SetSendInfo(const SIPData& address, const SIPData& port, SIPTransportType transport);
    const SIPData& GetBody() const { return value.Text(); }
    unsigned long GetBodyAsNumeric(int base) const { return value.GetBodyAsNumeric(base); }
    SIPData GetBodyBetween(char open, char close, bool firstOpen, bool toEnd) const {
        return value.GetBodyBetween(open, close, firstOpen, toEnd);
    }
    SIPData GetBodyBefore(const char* text, bool b, bool wholeIfMissing) const {
        return value.GetBodyBefore(text, b, wholeIfMissing);
    }
    SIPData GetBodyBefore(const SIPData& text, bool b, bool wholeIfMissing) const {
        return value.GetBodyBefore(text, b, wholeIfMissing);
    }
    SIPData GetBodyAfter(char sep, int skip) const { return value.GetBodyAfter(sep, skip); }
    SIPData GetBodyAfter(char sep, char close) const { return value.GetBodyAfter(sep, close); }
    SIPData GetAddressOfRecord() const { return uri ? uri->addressOfRecord : SIPData(); }

    SIPParameter* GetParam(const char* name) const { return parameters.Find(name); }
    SIPData GetParamValue(const char* name) const { return parameters.ValueOf(name); }
    int ParamCount() const { return static_cast<int>(parameters.count); }
    void AddParam(const SIPData& name, const SIPData& value);
    void AddParam(const char* name, const SIPData& value) { AddParam(SIPData(name), value); }
    void RemoveParam(SIPParameter* p);
    void RemoveParam(const SIPData& name) { RemoveParams(name, nullptr); }
    void RemoveParam(const char* name) { RemoveParams(SIPData(name), nullptr); }
    void RemoveParam(const SIPData& name, const SIPData& value) { RemoveParams(name, &value); }
    void StripParamFromBody(const SIPParameter* p);

    // Every live header, with the construction and destruction counters.
    static SIPRegistry& Registry();

    bool renderFromParts = true;
    uint16_t flags = 0;
    bool bracketed = false;
    SIPData address{"0.0.0.0"};   // Via: the sent-by host, or maddr
    SIPData port{"5060"};         // Via: the sent-by port
    SIPTransportType transport = SIP_UDP;
    SIPData transportText;        // Via: the transport as written
    SIPData sentBy;               // Via: host and port as written
    SIPData sentByHost;           // Via: the host as written
    SIPData fullText;             // the rendered line a copy was made from (Duplicate)
    SIPData name;                 // as written
    SIPMHBody value;
    SIPData uriText;              // as written, without brackets
    SIPData displayName;          // without quotes
    bool displayQuoted = true;    // false for a display name written as tokens
    SIPParameterList parameters;
    std::unique_ptr<GenericURI> uri;
    bool continuation = false;
    SIPMessageHeader kind;

private:
    void Register();
    // The value as it goes out: display name, URI and the value text.
    void AppendValue(SIPData& out) const;
    bool ParseVia();
    // Takes the display name and URI out of v, the value text or (held
    // false) the text a value-less header is to get; the value is left with
    // what follows them.
    void ParseNameAddr(std::string_view v, bool held);
    void ParseParameters();
    void RemoveParams(const SIPData& name, const SIPData* value);

    OSLink registryLink_;
    SIPOwnLink ownLink_;
    bool parsed_ = false;
    bool parseResult_ = true;
};
