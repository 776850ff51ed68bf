#pragma once
// SIPMsgBody: the body of a SIP message, its text and kind, and for the two
// kinds the stack reads the parsed form: the session descriptions of an SDP
// body, or the document of a dialog-info body. An SDP body leaves the system
// as the rendering of its model; every other kind as its text. Capability
// declarations in an SDP body (sqn, cdsc, cpar) become media descriptions of
// their own. Owned by its message; owns its sessions and document.
// Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPXMLDoc.h"

#include <cstdint>
#include <memory>

class SIPParameter;

class SIPMsgBody : public SIPArenaObject {
public:
    enum SIPMsgBodyType : int32_t {
        BODY_OTHER = 0,            // text only
        BODY_SDP = 1,              // application/sdp
        BODY_DTMF_RELAY = 2,       // application/dtmf-relay, text only
        BODY_DIALOG_INFO = 3,      // application/dialog-info+xml
        BODY_MESSAGE_SUMMARY = 4,  // application/simple-message-summary, text only
        BODY_SIPFRAG = 5,          // message/sipfrag, text only
    };

    // Keeps a copy of text; a dialog-info body gives its document a copy
    // too. Nothing is parsed yet.
    SIPMsgBody(const SIPData& text, SIPMsgBodyType type);
    SIPMsgBody(const SIPMsgBody&) = delete;
    SIPMsgBody& operator=(const SIPMsgBody&) = delete;
    ~SIPMsgBody();

    // The kind a Content-Type value names; BODY_OTHER for none of ours.
    static SIPMsgBodyType TypeOf(const SIPData& contentType);

    // Interprets the text of the kinds that have a parsed form; true for
    // the others.
    bool Parse();
    // Appends the body as it is sent: an SDP body's model, else its text.
    void Render(SIPData& out) const;
    // A new body of the same kind made from this one's rendering, parsed.
    SIPMsgBody* Duplicate() const;

    SIPXMLDoc* GetXMLDoc() const { return type == BODY_DIALOG_INFO ? xmlDoc.get() : nullptr; }
    // The first media description of proto and media over all sessions.
    SIPMBMediaDesc* GetMBMediaDesc(SIPMBMediaDesc::TransProto proto, const char* media) const;
    // Copies its payload numbers into out (kPayloads entries) and returns
    // it; null, out untouched, when there is none.
    SIPMBMediaDesc* GetCaps(uint16_t* out, SIPMBMediaDesc::TransProto proto, const char* media) const;
    // On the first session description; nothing without one.
    void SetRemAddr(const SIPData& addr);
    void SetMediaPort(uint16_t port, SIPMBMediaDesc::TransProto proto);

    // Builds the session descriptions from the text; on failure none stay.
    bool ParseSDP();
    // Rewrites an "a=cdsc:" line into the media line it declares (its port
    // still the word PORT) and an "a=cpar:" line into the line it carries.
    // False, the line untouched, for any other line or one that does not
    // read as a declaration.
    static bool ProcessCDesc(SIPParameter* line);

    SIPMsgBodyType type;
    SIPData text;
    bool parse;
    OSIndirectList sessions{1};
    std::unique_ptr<SIPXMLDoc> xmlDoc;
};
