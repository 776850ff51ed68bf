#pragma once
// SIPMessageTemplate: composes one outgoing SIP request as text and turns it
// into a parsed SIPMessage. The caller appends one line per line of the
// message (the request line first, then the headers, Content-Length last),
// fills each through its setters, composes the body with one of the Form
// operations and calls FormSIPMessage. The Content-Length written is the
// length of the body attached, whatever number the caller gave that line.
// A template is also used for its SDP composer alone, when a body is needed
// for a message built another way. Made, filled, formed and destroyed by its
// caller; owns its lines; keeps no state between messages. Call-control
// thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPMessageLine.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPTables.h"

class SIPMessage;
class SIPMessageWaiting;
class SIPSDPSession;

class SIPMessageTemplate {
public:
    SIPMessageTemplate(SIPMsgType type, SIPTransportType transport);
    SIPMessageTemplate(const SIPMessageTemplate&) = delete;
    SIPMessageTemplate& operator=(const SIPMessageTemplate&) = delete;
    ~SIPMessageTemplate() = default;

    // Each appends a line and returns it; the template owns it.
    SIPMessageLine* AddLine(SIPMethod method);
    SIPMessageLine* AddLine(SIPMessageHeader header);
    // A status line, which renders nothing.
    SIPMessageLine* AddLine(SIPResponseCode code);

    // The SDP offer or answer of the dialog's call for caps (SIPCap, in order
    // of preference), bodyType SDP. ptime 0 takes the first non-zero packet
    // time of caps; address, when given, is the origin address unless the
    // call is behind NAT. The dialog's session version goes up by one first.
    // False, the body left empty, without a dialog and call, or when a text
    // of the call holds a CR, LF or NUL. The last argument is unused.
    bool FormSDPMsgBody(SIPSDPSession* dialog, SIPData* address, OSIndirectList* caps, int ptime, bool nat);
    void FormXMLMsgBody(const SIPData& xml);
    // The message-summary body of the subscription's counts; a count below
    // 0 is written as 0.
    void FormSMSMsgBody(const SIPMessageWaiting* subscription);
    void FormSIPFragMsgBody(const char* text);

    // The lines rendered into one text with the body, parsed. Null when a
    // line refuses a field or the text does not parse. Without a
    // Content-Length line no body is attached; a body that does not end in
    // CR LF is not attached either (traced).
    SIPMessage* FormSIPMessage();

    // The length of the body FormSIPMessage attaches, for the
    // Content-Length line.
    int AttachedBodyLength() const { return attached_.length(); }

    SIPMsgType msgType;
    SIPTransportType transport;  // UDP; any other value composes TCP
    SIPData method;              // set by the request line, read by CSeq
    OSIndirectList lines{1};     // of SIPMessageLine, in message order
    SIPMsgBody::SIPMsgBodyType bodyType = SIPMsgBody::BODY_OTHER;
    SIPData body;

private:
    SIPMessageLine* Append(SIPMessageLine* line);
    // The body to attach, by the rules above.
    SIPData BodyToAttach() const;

    SIPData attached_;
};
