#pragma once
// SIPMessage: one SIP request or response: its start line, its headers in
// message order (a comma list as one header per element), the texts the SIP
// stack reads out of the mandatory headers (tags, Call-ID, CSeq, branch,
// sent-by, URIs and users) and its body. Parsed from text by the transports
// and the composer, rendered back to text by the transport. A message owns
// its start line, headers and body; it is handed from holder to holder and
// deleted by the last. Every live message is in Registry().
// Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPRegistry.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/sipdata/SIPStatusLine.h"
#include "sip/sipdata/SIPTables.h"

#include <memory>

class SIPMessage : public OSLinkListObj, public SIPArenaObject {
public:
    explicit SIPMessage(SIPMsgType type);
    // A message to be filled by the parser: no Date text is made, since a
    // parsed message never sends its own. It takes over the creator's hold
    // of arena (null: it makes its own when it parses).
    struct ForParsing {
        SIPArena* arena = nullptr;
    };
    SIPMessage(SIPMsgType type, ForParsing parsing);
    SIPMessage(const SIPMessage&) = delete;
    SIPMessage& operator=(const SIPMessage&) = delete;
    ~SIPMessage() override;

    // A whole message text of the system's own making; never answered.
    // What follows the headers becomes the body (AttachBody).
    static SIPMessage* Parse(const SIPData& text);
    // A received text: records where it came from and answers a bad request
    // there. Null when the text is no message; a body that does not parse
    // leaves the message without a body model (AttachBody).
    static SIPMessage* Parse(const SIPData& text, const SIPData& address, const SIPData& port,
                             SIPTransportType transport);

    bool Parse(const SIPData& firstLine, SIPData& rest, const SIPData& address, const SIPData& port,
               SIPTransportType transport) {
        return Parse(firstLine, rest.View(), address, port, transport);
    }
    bool ParseReqMsg(const SIPData& firstLine, SIPData& rest, const SIPData& address, const SIPData& port,
                     SIPTransportType transport) {
        return ParseReqMsg(firstLine, rest.View(), address, port, transport);
    }
    bool ParseRespMsg(const SIPData& firstLine, SIPData& rest) { return ParseRespMsg(firstLine, rest.View()); }
    // The same on a view of the text after the start line; the start line
    // becomes the message's own.
    bool Parse(SIPData firstLine, std::string_view rest, const SIPData& address, const SIPData& port,
               SIPTransportType transport);
    bool ParseReqMsg(SIPData firstLine, std::string_view rest, const SIPData& address, const SIPData& port,
                     SIPTransportType transport);
    bool ParseRespMsg(SIPData firstLine, std::string_view rest);
    // One header line (unfolded) into one header per list element.
    bool ParseMsgHdr(const SIPData& line);

    // Appends the message text to dst: the body as it is sent (its model's
    // rendering when it has one, else the body text as it came), and every
    // Content-Length header giving the length of what is written. A text
    // longer than maxLength is refused: dst is left as it was and the result
    // is false.
    bool Render(SIPData& dst, int maxLength = SIPData::npos);
    // Traces the message text at level 0.
    void Trace();
    SIPMessage* Duplicate();

    void SetReceiveInfo(const SIPData& address, const SIPData& port, SIPTransportType transport);
    void SetSendInfo(const SIPData& address, const SIPData& port, SIPTransportType transport);
    SIPMsgType GetMsgType() const { return type; }
    SIPMethod GetMethod() const;
    SIPRequestLine* GetReqLine() const { return type == SIP_REQUEST ? requestLine.get() : nullptr; }
    SIPResponseCode GetResponseCode() const;
    SIPStatusLine* GetStatusLine() const { return type == SIP_RESPONSE ? statusLine.get() : nullptr; }
    SIPData GetMsgMethod() const { return methodText; }
    SIPMsgHdr* GetMsgHdr(SIPMessageHeader kind) const;
    void GetMsgHdrs(OSIndirectList* out, SIPMessageHeader kind) const;
    // Appends a header at the end of the header list; the message owns it.
    void AddMsgHdr(SIPMsgHdr* header);
    // Moves every header to out, which then owns them.
    void MoveHeadersTo(OSIndirectList* out);

    // The body text as it came: what follows the empty line, cut to the
    // Content-Length when the text holds that much.
    const SIPData& GetBodyText() const { return bodyText; }
    // A body text without a model; it is sent as it stands.
    void SetBodyText(const SIPData& text);
    // The body model, or null: for a body of a kind the Content-Type names
    // (SIPMsgBody::TypeOf) whose text parses. Any other body stays text. A
    // parsed message builds the model from its text when first asked.
    SIPMsgBody* GetBody() const;
    // Takes body over (null: none); the body text becomes its text.
    void SetBody(SIPMsgBody* newBody);
    // Makes the body of text (received after the headers) by Content-Length
    // and Content-Type. False when a body of a known kind does not parse or
    // text is shorter than the Content-Length; the text is then kept as it
    // is, without a model, so that nothing of it is lost.
    bool AttachBody(SIPData text);

    // Every live message, with the construction and destruction counters.
    static SIPRegistry& Registry();

    SIPData dateText;        // the Date line of a message we make; empty when parsed
    std::unique_ptr<SIPRequestLine> requestLine;
    std::unique_ptr<SIPStatusLine> statusLine;
    SIPMsgType type;
    SIPResponseCode errorCode = RC_NoCode;  // the code the stack is to answer with
    SIPData errorText;
    bool fromNetwork = false;
    SIPData sentBy;          // top Via: host and port
    SIPData sentByHost;      // top Via: maddr when present, else the host
    SIPData sentByPort;      // top Via: the port ("5060" when none is written)
    SIPTransportType sentByTransport = SIP_UDP;
    SIPData methodText;      // request line method, or the CSeq method of a response
    SIPData branch;
    SIPData toTag;
    SIPData fromTag;
    SIPData callId;
    SIPData cseqNumberText;
    int32_t cseqNumber = 0;
    SIPData fromUser;
    SIPData toUser;
    SIPData contactUser;
    SIPData toURIText;
    SIPData fromURIText;
    SIPData contactURIText;
    SIPData receiveAddress;
    SIPData receivePort;
    SIPTransportType receiveTransport = SIP_UDP;
    SIPData sendAddress;
    SIPData sendPort;
    SIPTransportType sendTransport = SIP_UDP;
    bool renewPeerRecord = false;
    OSIndirectList headers{1};
    SIPData bodyText;
    SIPMsgHdr* topVia = nullptr;
    SIPMsgHdr* to = nullptr;
    SIPMsgHdr* from = nullptr;
    SIPMsgHdr* callIdHdr = nullptr;
    SIPMsgHdr* cseq = nullptr;

private:
    // The header lines of a request that the parser's own answer copies:
    // every Via in order and the first From, To, Call-ID and CSeq.
    struct Echo {
        void Take(const SIPData& line);
        SIPData vias;
        SIPData from;
        SIPData to;
        SIPData callId;
        SIPData cseq;
    };
    // Takes the header lines off rest, each into echo (when given), and
    // parses them when parse is set. What follows them becomes the body text.
    bool ParseHeaderLines(std::string_view rest, Echo* echo, bool parse);
    // One header line (or element list) parsed into headers, as ParseMsgHdr.
    bool ParseHeaderLine(std::string_view line);
    // One header of kind row made of element and appended; the message's
    // fields of its kind taken from it. False when it may not stand.
    bool AddHeader(const SIPData& name, const SIPMsgHdrEntry& row, std::string_view element, bool continuation);
    bool ParseCSeq(SIPMsgHdr* header);
    // About the length of the rendered start line and headers.
    int RenderedSizeHint() const;
    // Cuts the body text to the Content-Length; false when that is no
    // length or more than the text holds.
    bool FrameBody();
    void TakeTopVia();
    void Answer(SIPResponseCode code, const Echo& echo, const SIPData& address, const SIPData& port,
                SIPTransportType transport) const;
    static bool HasTag(const SIPData& toLine);

    // Marks the body text for a model of its Content-Type's kind, built by
    // GetBody when first asked.
    void DeferBody();

    // The arena of a message parsed from text (null for one we build):
    // its headers, URIs and parameters are cut from it.
    SIPArena* arena_ = nullptr;
    // The headers that may stand once (by kind) that the message holds.
    uint64_t singles_ = 0;
    // The model, and the kind to build it of while that is still to come.
    mutable std::unique_ptr<SIPMsgBody> body_;
    mutable SIPMsgBody::SIPMsgBodyType pendingBody_ = SIPMsgBody::BODY_OTHER;
    OSLink registryLink_;
};
