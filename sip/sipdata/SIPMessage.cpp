/*
 * Turns the text of a SIP request or response into a message object and renders such an object
 * back to text. The static Parse calls go through ParseText, which splits off the start line,
 * creates the message in an arena and hands it the rest. Header lines are then unfolded, split
 * into one header per list element and appended, and the fields read from them are filled on the
 * way. After that the mandatory headers are checked, the body is cut to its Content-Length and its
 * model is left for GetBody to build. A bad request that came with a sender address is answered
 * from here. The order matters: the method must be known before CSeq is read, and the headers
 * before the body is framed.
 */
#include "sip/sipdata/SIPMessage.h"

#include "sip/sipdata/SIPParameter.h"
#include "sip/sipdata/SIPStackServices.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A contact URI's text once its maddr is out, trimmed as the next reading
// trims it. A backslash left at its end escaped what went (a blank, the ";"
// of the maddr) and goes too: kept, it would escape the closing bracket.
std::string_view ContactLeft(std::string_view text) {
    std::string_view left = TrimBlanks(text);
    for (;;) {
        size_t backslashes = 0;
        // Only an odd run of backslashes leaves the last one escaping something; an even run is
        // pairs that escape each other. With three at the end one is taken off, and the two left
        // end the loop. Taking one off can bare a blank in front of it, hence the new trim and the
        // new count.
        while (backslashes < left.size() && left[left.size() - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return left;
        left = TrimBlanks(left.substr(0, left.size() - 1));
    }
}

// The header a line names, by its name in full or compact form; HDR_NoHeader
// for a line that is no header line or names no header of the table.
SIPMessageHeader KindOf(const SIPData& line) {
    int colon = line.Find(":");
    if (colon == SIPData::npos)
        return HDR_NoHeader;
    const SIPMsgHdrEntry* row = SIPStackServices::FindMsgHdr(line.SubString(0, colon).RemoveBlanks());
    return row == nullptr ? HDR_NoHeader : row->header;
}

// Headers that a message carries once at most: a second one would give the
// message two readings.
bool IsSingle(SIPMessageHeader kind) {
    switch (kind) {
    case HDR_Call_ID:
    case HDR_CSeq:
    case HDR_From:
    case HDR_To:
    case HDR_Max_Forwards:
    case HDR_Content_Length:
    case HDR_Content_Type:
        return true;
    default:
        return false;
    }
}

// The mask has 64 places, so a kind used here must have an enum value below 64; a larger shift is
// undefined in C++.
uint64_t Bit(SIPMessageHeader kind) { return uint64_t{1} << static_cast<unsigned>(kind); }

// A tag for the To of an answer the parser sends itself: 64 random bits.
SIPData NewTag() {
    std::random_device device;
    uint64_t bits = (static_cast<uint64_t>(device()) << 32) | device();
    // 64 bits print as 16 hex digits, zero-padded by the format, and the 17th byte holds the
    // terminating NUL.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return SIPData(text);
}

SIPData AllowedMethods() {
    SIPData list;
    for (int i = 0; i < SIPMethodCount; ++i) {
        if (i > 0)
            list += ", ";
        list += SIPMethods[i];
    }
    return list;
}

// The next header line of text from at on, with its folded continuation
// lines joined; false at the empty line that ends the headers or at the end
// of the text. at moves past what was taken. line views text, or joined when
// the line was folded.
bool TakeHeaderLine(std::string_view text, size_t& at, SIPData& joined, std::string_view& line) {
    // A line that is not folded stays a view of text; only a folded one is built up in joined. So
    // "Subject: a", CRLF, " b", CRLF, "To: x" gives "Subject: a b" and leaves at on the "T". The
    // caller must use line before its next call, which may overwrite joined.
    size_t n = text.size();
    bool any = false;
    bool folded = false;
    while (at < n) {
        size_t start = at;
        // Looks at the first character before anything is consumed: without a leading blank it
        // starts the next header, and at stays there for the next call.
        if (any && text[start] != ' ' && text[start] != '\t')
            break;
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string_view::npos ? n : lf;
        at = lf == std::string_view::npos ? n : lf + 1;
        if (end > start && text[end - 1] == '\r')
            --end;
        std::string_view piece = text.substr(start, end - start);
        if (!any) {
            // at has already moved past the empty line, so on this return it points at the first
            // byte of the body.
            if (piece.empty())
                return false;
            line = piece;
            any = true;
            continue;
        }
        if (!folded) {
            joined.Assign(line);
            folded = true;
        }
        joined.RemoveBlanks();
        joined += ' ';
        std::string_view more = TrimBlanks(piece);
        joined.Append(more.data(), static_cast<int>(more.size()));
    }
    if (folded)
        line = joined.View();
    return any;
}

// Returns a message the caller owns, or null when no start line ends in a line feed or the message
// refuses the text. rest is only a view, so text must stay alive until the inner Parse returns.
SIPMessage* ParseText(const SIPData& text, const SIPData& address, const SIPData& port, SIPTransportType transport,
                      bool received) {
    // Line ends in front of the start line are keep-alive padding.
    int start = text.Find_first_not_of(SIPData("\r\n"));
    if (start == SIPData::npos)
        return nullptr;
    int lf = text.Find("\n", 0, start);
    if (lf == SIPData::npos)
        return nullptr;
    std::string_view rest = text.View().substr(static_cast<size_t>(lf) + 1);
    // The message lives in its own arena, with its headers and its start line.
    SIPArena* arena = SIPArena::Create();
    SIPData first;
    SIPMessage* message = nullptr;
    {
        SIPArena::Scope scope(arena);
        first = text.SubString(start, (lf > start && text[lf - 1] == '\r') ? lf - 1 : lf);
        // A status line opens with the protocol version, while a request line has it at the end,
        // so the first seven characters tell the two apart.
        SIPMsgType type = first.Compare(SIPVERSION, 7) == 0 ? SIP_RESPONSE : SIP_REQUEST;
        message = new SIPMessage(type, SIPMessage::ForParsing{arena});
    }
    // Done ahead of Parse because Parse may hand this message to the stack to form an error
    // answer, and the receive address should be on it by then.
    if (received)
        message->SetReceiveInfo(address, port, transport);
    if (!message->Parse(std::move(first), rest, address, port, transport)) {
        delete message;
        return nullptr;
    }
    return message;
}

// A Content-Length value: decimal digits only, blanks around them allowed,
// of any number of digits (a length past what an int holds reads as npos,
// longer than any text). False for anything else: a sign, a fraction, a word.
bool ReadContentLength(const SIPMsgHdr& header, int* length) {
    SIPData value = header.GetBody();
    value.RemoveBlanks();
    if (value.empty())
        return false;
    int64_t n = 0;
    for (int i = 0; i < value.length(); ++i) {
        if (value[i] < '0' || value[i] > '9')
            return false;
        // Once n reaches npos it stops growing, so it stays within about ten times npos and cannot
        // overflow 64 bits however many digits follow. Those digits are still checked, so a letter
        // far along the value still makes it invalid.
        if (n < SIPData::npos)
            n = n * 10 + (value[i] - '0');
    }
    *length = n < SIPData::npos ? static_cast<int>(n) : SIPData::npos;
    return true;
}

}  // namespace

SIPRegistry& SIPMessage::Registry() {
    // Created at first use and not deleted, so messages destroyed late in program exit can still
    // take themselves off it.
    static SIPRegistry* registry = new SIPRegistry();
    return *registry;
}

// Goes through the parsing constructor with no arena and then adds the Date text, which a message
// made for parsing leaves empty.
SIPMessage::SIPMessage(SIPMsgType type) : SIPMessage(type, ForParsing()) { dateText = SIPStackServices::DateString(); }

SIPMessage::SIPMessage(SIPMsgType type, ForParsing parsing) : type(type), arena_(parsing.arena) {
    Registry().Add(registryLink_, this);
    SIPStackServices::Trace(3, "SIPMessage::SIPMessage CONTSR %p %p\n", static_cast<void*>(this),
                            static_cast<void*>(&headers));
}

SIPMessage::~SIPMessage() {
    if (type == SIP_REQUEST)
        SIPStackServices::Trace(3, "SIPMessage::~SIPMessage DESTR %p REQUEST METHOD %s %s\n", static_cast<void*>(this),
                                methodText.c_str(), requestLine ? requestLine->text.c_str() : "NO REQUEST LINE");
    else
        SIPStackServices::Trace(3, "SIPMessage::~SIPMessage DESTR %p RESPONSE METHOD %s %s\n", static_cast<void*>(this),
                                methodText.c_str(), statusLine ? statusLine->text.c_str() : "NO STATUS LINE");
    Registry().Remove(registryLink_);
    // The headers and the rest let go of the arena as they go.
    SIPArena::Release(arena_);
}

// The empty address is what keeps ParseReqMsg from answering, and false leaves the receive fields
// untouched.
SIPMessage* SIPMessage::Parse(const SIPData& text) { return ParseText(text, SIPData(), SIPData(), SIP_UDP, false); }

SIPMessage* SIPMessage::Parse(const SIPData& text, const SIPData& address, const SIPData& port,
                              SIPTransportType transport) {
    return ParseText(text, address, port, transport, true);
}

bool SIPMessage::Parse(SIPData firstLine, std::string_view rest, const SIPData& address, const SIPData& port,
                       SIPTransportType transport) {
    // A message that was not created by ParseText has no arena yet; it gets one here and releases
    // it in its destructor.
    if (arena_ == nullptr)
        arena_ = SIPArena::Create();
    SIPArena::Scope scope(arena_);
    bool parsed = type == SIP_RESPONSE ? ParseRespMsg(std::move(firstLine), rest)
                                       : ParseReqMsg(std::move(firstLine), rest, address, port, transport);
    // The body kind comes from the Content-Type header and the framed body text, both of which are
    // in place only after a successful parse.
    if (parsed)
        DeferBody();
    return parsed;
}

// Each failure returns false, and where answer is set the sender is first told why: 400 for a
// malformed start line, a bad header, a missing mandatory header or a bad length, 405 for a
// request line that failed without being malformed.
bool SIPMessage::ParseReqMsg(SIPData firstLine, std::string_view rest, const SIPData& address, const SIPData& port,
                             SIPTransportType transport) {
    // Only received texts are answered: the stack never answers itself.
    bool answer = !address.empty();
    Echo echo;
    requestLine = std::make_unique<SIPRequestLine>(std::move(firstLine));
    if (!requestLine->Parse()) {
        if (answer) {
            // The request is already refused, so the header lines are only collected for the
            // answer, not parsed; the result is false by design and is ignored.
            ParseHeaderLines(rest, &echo, false);
            Answer(requestLine->malformed ? RC_400 : RC_405, echo, address, port, transport);
        }
        return false;
    }
    // ParseCSeq compares the CSeq method with this text, so it has to be set before the header
    // lines are parsed.
    methodText = requestLine->methodText;
    if (!ParseHeaderLines(rest, answer ? &echo : nullptr, true)) {
        if (answer)
            Answer(RC_400, echo, address, port, transport);
        return false;
    }
    if (topVia == nullptr || to == nullptr || from == nullptr || callIdHdr == nullptr || cseq == nullptr) {
        errorCode = RC_400;
        SIPStackServices* stack = SIPStackServices::Installed();
        if (answer && stack != nullptr) {
            // ParseText deletes this message after the false below, so what the stack allocates
            // for its answer must not come from the message's arena.
            SIPArena::Scope none(nullptr);
            stack->FormErrorResponse(this);
        }
        SIPStackServices::Trace(0, "SIPMessage::ParseReqMsg mandatory header missing in %s from %s:%s\n",
                                methodText.c_str(), address.c_str(), port.c_str());
        return false;
    }
    if (!FrameBody()) {
        if (answer)
            Answer(RC_400, echo, address, port, transport);
        return false;
    }
    TakeTopVia();
    return true;
}

// Follows the same steps as a request, but a bad response is just dropped: nothing is sent back,
// and with no echo to fill, header parsing stops at the first bad line. methodText is filled from
// the CSeq.
bool SIPMessage::ParseRespMsg(SIPData firstLine, std::string_view rest) {
    statusLine = std::make_unique<SIPStatusLine>(std::move(firstLine));
    if (!statusLine->Parse()) {
        SIPStackServices::Trace(0, "SIPMessage::ParseRespMsg bad status line %s\n", statusLine->text.c_str());
        return false;
    }
    if (!ParseHeaderLines(rest, nullptr, true))
        return false;
    if (topVia == nullptr || to == nullptr || from == nullptr || callIdHdr == nullptr || cseq == nullptr)
        return false;
    if (!FrameBody())
        return false;
    TakeTopVia();
    return true;
}

// With 8 bytes after the headers, a Content-Length of 5 keeps the first 5, while 12 fails because
// part of the body is missing. An unreadable length fails too.
bool SIPMessage::FrameBody() {
    SIPMsgHdr* header = GetMsgHdr(HDR_Content_Length);
    if (header == nullptr)
        return true;  // the body is the rest of the datagram
    int n = 0;
    if (!ReadContentLength(*header, &n) || n > bodyText.length()) {
        SIPStackServices::Trace(0, "SIPMessage::Parse Content-Length %s for a body of %d bytes\n",
                                header->GetBody().c_str(), bodyText.length());
        return false;
    }
    // Bytes after the body are no part of the message.
    if (n < bodyText.length())
        bodyText = bodyText.SubString(0, n);
    return true;
}

void SIPMessage::Echo::Take(const SIPData& line) {
    // A line that a peer could read as two (a CR) or that is no text (a NUL)
    // is not copied.
    if (line.Find_first_of(SIPData("\r\0", 2)) != SIPData::npos)
        return;
    SIPData* slot = nullptr;
    switch (KindOf(line)) {
    case HDR_Via:
        vias += line;
        // Vias are stored with their line ends, ready to be sent. The other slots are kept without
        // one, because Answer may still have to put a tag on the end of the To line.
        vias += "\r\n";
        return;
    case HDR_From:
        slot = &from;
        break;
    case HDR_To:
        slot = &to;
        break;
    case HDR_Call_ID:
        slot = &callId;
        break;
    case HDR_CSeq:
        slot = &cseq;
        break;
    default:
        return;
    }
    if (slot->empty())
        *slot = line;  // the first of a header that may stand once
}

// Returns true only when parse is set and every line was accepted. After a bad line no more
// headers are added, but with an echo the loop runs on, so that the answer can copy headers
// standing behind the bad one.
bool SIPMessage::ParseHeaderLines(std::string_view text, Echo* echo, bool parse) {
    bool ok = parse;
    SIPData joined;
    std::string_view line;
    size_t at = 0;
    while (TakeHeaderLine(text, at, joined, line)) {
        if (echo != nullptr)
            echo->Take(SIPData(line));
        if (ok && !ParseHeaderLine(line)) {
            SIPStackServices::Trace(0, "SIPMessage::ParseMsgHdr bad header line %s\n", SIPData(line).c_str());
            ok = false;
            if (echo == nullptr)
                break;
        }
    }
    // After a full run at lies behind the empty line, so this is the body. After an early break it
    // also holds unread header lines, which does no harm as the caller then refuses the message.
    bodyText.Assign(text.substr(std::min(at, text.size())));
    return ok;
}

bool SIPMessage::ParseMsgHdr(const SIPData& line) {
    // A message we build takes its headers from the arena in use, if any:
    // the scratch message of a URI's embedded headers hands them on.
    SIPArena::Scope scope(arena_ != nullptr ? arena_ : SIPArena::Current());
    return ParseHeaderLine(line.View());
}

// False means the whole message is to be refused. A line with no colon, an unknown name or an
// empty value gives true but adds no header, so it will not show up when the message is rendered.
bool SIPMessage::ParseHeaderLine(std::string_view line) {
    // A NUL byte has no place in a header line.
    if (line.find('\0') != std::string_view::npos)
        return false;
    const char* text = line.data();
    size_t n = line.size();
    size_t colon = std::string_view::npos;
    // Steps over each backslash together with the character after it, so an escaped colon does not
    // end the name.
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\\' && i + 1 < n) {
            ++i;
            continue;
        }
        if (text[i] == ':') {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos)
        return true;
    SIPData name(TrimBlanks(line.substr(0, colon)));
    const SIPMsgHdrEntry* row = SIPStackServices::FindMsgHdr(name);
    if (row == nullptr)
        return true;
    // Uses the bits set by AddMsgHdr, so a second Call-ID is refused even when the first was added
    // by other means than parsing.
    if (IsSingle(row->header) && (singles_ & Bit(row->header)) != 0) {
        SIPStackServices::Trace(0, "SIPMessage::ParseMsgHdr second %s header\n", name.c_str());
        return false;
    }
    size_t start = colon + 1;
    while (start < n && IsBlank(text[start]))
        ++start;
    if (start >= n)
        return true;

    // A value without a comma is one element, list header or not.
    bool list = (row->flags & SIPHDR_LIST) != 0 && line.find(',', start) != std::string_view::npos;
    if (!list)
        return AddHeader(name, *row, TrimBlanks(line.substr(start)), false);
    bool first = true;
    std::string_view values = line.substr(start);
    if (FindFirstOf(values, "\"<\\") == std::string_view::npos) {
        // Nothing quoted, bracketed or escaped: every comma counts.
        for (size_t from = 0; from <= values.size();) {
            size_t comma = std::min(values.find(',', from), values.size());
            std::string_view element = TrimBlanks(values.substr(from, comma - from));
            from = comma + 1;
            if (element.empty())
                continue;
            if (!AddHeader(name, *row, element, !first))
                return false;
            first = false;
        }
        return true;
    }
    // Here a comma inside quotes or brackets belongs to its element: "Doe, J" <sip:a@b>, <sip:c@d>
    // makes two headers, not three.
    for (size_t from = 0; from <= values.size();) {
        size_t comma = std::min(FindOutsideQuotes(values, ',', from), values.size());
        std::string_view element = TrimEscapedBlanks(TrimBlanks(values.substr(from, comma - from)), values);
        from = comma + 1;
        if (element.empty())
            continue;
        if (!AddHeader(name, *row, element, !first))
            return false;
        first = false;
    }
    return true;
}

bool SIPMessage::AddHeader(const SIPData& name, const SIPMsgHdrEntry& row, std::string_view element,
                           bool continuation) {
    auto* header = new SIPMsgHdr(name, SIPData(), row.header);
    header->continuation = continuation;
    bool parsed = header->ParseValue(element);
    // Appended before the outcome is looked at, so a header that failed to parse is owned by the
    // message and deleted with it instead of leaking.
    AddMsgHdr(header);
    if (!parsed)
        return false;
    switch (row.header) {
    case HDR_Call_ID:
        callIdHdr = header;
        callId = header->GetBody();
        break;
    // Each Contact element with a URI overwrites contactUser and contactURIText, so the last one
    // stands; for Via below it is the first that counts.
    case HDR_Contact:
        if (header->uri) {
            GenericURI& uri = *header->uri;
            // Every maddr goes: one left behind would be acted on, and
            // taken out, by the next reading of the rendered message.
            if (uri.GetParam("maddr") != nullptr) {
                uri.RemoveParam(SIPData("maddr"));
                header->uriText.Assign(ContactLeft(uri.text.View()));
            }
            contactUser = uri.user.ConvertEscaped();
            contactURIText = header->uriText;
        }
        break;
    case HDR_CSeq:
        cseq = header;
        if (!ParseCSeq(header))
            return false;
        break;
    case HDR_From:
        from = header;
        fromTag = header->GetParamValue("tag");
        fromURIText = header->uriText;
        fromUser = header->uri ? header->uri->user.ConvertEscaped() : SIPData();
        if (fromURIText.empty())
            return false;
        break;
    case HDR_To:
        to = header;
        // Taken out of the header itself, so the parameter is also missing when the message is
        // rendered or duplicated.
        if (header->GetParam("cscf") != nullptr)
            header->RemoveParam("cscf");
        toTag = header->GetParamValue("tag");
        toURIText = header->uriText;
        toUser = header->uri ? header->uri->user.ConvertEscaped() : SIPData();
        if (toURIText.empty())
            return false;
        break;
    case HDR_Via:
        // Only the topmost Via describes the previous hop; the ones below are kept as headers but
        // leave topVia and branch alone.
        if (topVia == nullptr) {
            topVia = header;
            branch = header->GetParamValue("branch");
        }
        break;
    default:
        break;
    }
    return true;
}

// CSeq = 1*DIGIT LWS Method: a request's must name its own method.
bool SIPMessage::ParseCSeq(SIPMsgHdr* header) {
    const SIPData& v = header->GetBody();
    int i = 0;
    while (i < v.length() && v[i] >= '0' && v[i] <= '9')
        ++i;
    SIPData number = v.SubString(0, i);
    int m = i;
    while (m < v.length() && IsBlank(v[m]))
        ++m;
    // More than ten digits are refused outright, leading zeros included, which keeps the textual
    // range check further down valid.
    if (number.empty() || number.length() > 10 || m == i)
        return false;
    SIPData method = v.SubString(m, SIPData::npos).RemoveBlanks();
    if (method.empty() || method.Find_first_of(SIPData(" \t")) != SIPData::npos)
        return false;
    // Numbers are below 2**31.
    if (number.length() == 10 && number > "2147483647")
        return false;
    if (type == SIP_REQUEST && method != methodText)
        return false;
    // A status line names no method, so a response learns from its CSeq which method it answers.
    if (type == SIP_RESPONSE)
        methodText = method;
    cseqNumberText = number;
    cseqNumber = static_cast<int32_t>(number.ConvertLong());
    return true;
}

// Needs topVia to be set, so the parsers call it only after their check for mandatory headers.
// maddr replaces just sentByHost; sentBy keeps the host and port as the Via gives them.
void SIPMessage::TakeTopVia() {
    SIPData maddr = topVia->GetParamValue("maddr");
    sentByHost = maddr.empty() ? topVia->sentByHost : maddr;
    sentBy = topVia->sentBy;
    sentByPort = topVia->port;
    sentByTransport = topVia->transport;
}

// Writes the answer directly as text, because the request may have failed too early for a message
// to be formed from it. With no stack installed the refusal is only traced.
void SIPMessage::Answer(SIPResponseCode code, const Echo& echo, const SIPData& address, const SIPData& port,
                        SIPTransportType transport) const {
    // What the stack makes to send the answer is none of this message's.
    SIPArena::Scope none(nullptr);
    SIPStackServices* stack = SIPStackServices::Installed();
    SIPStackServices::Trace(0, "SIPMessage::Parse answering %s %s to %s:%s\n", SIPStatusCode[code],
                            SIPReasonPhrase[code], address.c_str(), port.c_str());
    if (stack == nullptr)
        return;
    SIPData text = SIPData(SIPVERSION) + " " + SIPStatusCode[code] + " " + SIPReasonPhrase[code] + "\r\n";
    // The headers that tie an answer to its request, as a UAS copies them.
    text += echo.vias;
    // The order of this list is the order of the lines in the answer. A header the request did not
    // carry is left out rather than sent empty.
    for (const SIPData* line : {&echo.from, &echo.to, &echo.callId, &echo.cseq}) {
        if (line->empty())
            continue;
        text += *line;
        // The address comparison picks out the To line. The tag is added at its end, before the
        // line end: "To: <sip:a@b>" becomes "To: <sip:a@b>;tag=" and 16 hex digits.
        if (line == &echo.to && !HasTag(*line))
            text += SIPData(";tag=") + NewTag();
        text += "\r\n";
    }
    if (code == RC_405)
        text += SIPData("Allow: ") + AllowedMethods() + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    stack->SendMessage(text, address, port, transport);
}

// Parses the value as a header and asks for the parameter instead of searching the text for
// "tag=". A colon is sure to be there, since Echo::Take keeps only lines whose name before the
// colon was recognised.
bool SIPMessage::HasTag(const SIPData& toLine) {
    int colon = toLine.Find(":");
    SIPMsgHdr to(SIPData("To"), toLine.SubString(colon + 1, SIPData::npos).RemoveBlanks(), HDR_To);
    to.Parse();
    return to.GetParam("tag") != nullptr;
}

void SIPMessage::SetBodyText(const SIPData& text) {
    body_.reset();
    // Without this a kind still pending from parsing would make GetBody build a model from the new
    // text.
    pendingBody_ = SIPMsgBody::BODY_OTHER;
    bodyText = text;
}

// The message deletes newBody later, so it must come from new and have no other owner, nor be the
// model already held here.
void SIPMessage::SetBody(SIPMsgBody* newBody) {
    body_.reset(newBody);
    pendingBody_ = SIPMsgBody::BODY_OTHER;
    bodyText = newBody == nullptr ? SIPData() : newBody->text;
}

SIPMsgBody* SIPMessage::GetBody() const {
    // BODY_OTHER means that nothing is waiting to be built: either the model exists already or
    // this body has none.
    if (pendingBody_ == SIPMsgBody::BODY_OTHER)
        return body_.get();
    SIPArena::Scope scope(arena_);
    auto parsed = std::make_unique<SIPMsgBody>(bodyText, pendingBody_);
    // Cleared before the attempt, so a body that fails to parse is tried once only. Later calls
    // return null at once and bodyText still holds the text.
    pendingBody_ = SIPMsgBody::BODY_OTHER;
    if (!parsed->Parse()) {
        SIPStackServices::Trace(0, "SIPMessage::AttachBody Failure of Message Body parse\r\n");
        return nullptr;
    }
    body_ = std::move(parsed);
    return body_.get();
}

void SIPMessage::DeferBody() {
    body_.reset();
    SIPMsgHdr* contentType = GetMsgHdr(HDR_Content_Type);
    SIPMsgBody::SIPMsgBodyType kind = SIPMsgBody::TypeOf(contentType ? contentType->GetBody() : SIPData());
    // An empty body is given no pending kind, so GetBody returns null for it without trying to
    // parse.
    pendingBody_ = bodyText.empty() ? SIPMsgBody::BODY_OTHER : kind;
}

bool SIPMessage::AttachBody(SIPData text) {
    body_.reset();
    pendingBody_ = SIPMsgBody::BODY_OTHER;
    // Stored before the length check, so that a mismatch leaves the full text in place.
    bodyText = text;
    if (text.empty())
        return true;
    if (SIPMsgHdr* length = GetMsgHdr(HDR_Content_Length)) {
        int n = 0;
        if (!ReadContentLength(*length, &n) || n > text.length()) {
            SIPStackServices::Trace(0, "SIPMessage::AttachBody Content Length Mismatch (%s for %d bytes)\r\n",
                                    length->GetBody().c_str(), text.length());
            return false;
        }
        // Bytes after the body are no part of the message.
        bodyText = text.SubString(0, n);
    }
    SIPMsgHdr* contentType = GetMsgHdr(HDR_Content_Type);
    SIPMsgBody::SIPMsgBodyType kind = SIPMsgBody::TypeOf(contentType ? contentType->GetBody() : SIPData());
    if (kind == SIPMsgBody::BODY_OTHER || bodyText.empty())
        return true;
    pendingBody_ = kind;
    // Builds the model at once, unlike DeferBody, because the caller is to learn here whether the
    // body parses.
    return GetBody() != nullptr;
}

// The body is rendered first since the Content-Length line, which comes before it, needs its final
// size. Asking GetBody can build a pending model, so a parsed body that has a model is written
// from that model and not from its original text.
bool SIPMessage::Render(SIPData& dst, int maxLength) {
    SIPData content;
    if (SIPMsgBody* body = GetBody())
        body->Render(content);
    else
        content = bodyText;
    // Written straight into dst, and taken back off when it does not fit.
    int start = dst.length();
    SIPData& out = dst;
    out.SetBufferSize(start + RenderedSizeHint() + content.length());
    if (type == SIP_REQUEST && requestLine)
        requestLine->Render(out);
    else if (type == SIP_RESPONSE && statusLine)
        statusLine->Render(out);
    out += "\r\n";
    SIPMsgHdr* previous = nullptr;
    OSListIterator it(&headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* header = static_cast<SIPMsgHdr*>(o);
        // An element joins the line before it only when that line holds its
        // own kind, whatever order the headers were put in.
        bool join = header->continuation && header->renderFromParts && previous != nullptr &&
                    previous->kind == header->kind;
        // Takes the CRLF off the previous line so that this element carries on there; the false
        // given to header->Render below goes with it.
        if (join)
            out.replace(out.length() - 2, out.length(), nullptr, 0);
        // The stored value is ignored and the real size written, so changing the body does not
        // require updating this header. A message without the header does not gain one.
        if (header->kind == HDR_Content_Length) {
            out += header->name;
            out += ": ";
            out += SIPData(content.length());
        } else {
            header->Render(&out, !join);
        }
        out += "\r\n";
        previous = header;
    }
    out += "\r\n";
    out += content;
    // Only what this call added counts against the limit; text that dst held before is neither
    // measured nor removed.
    if (out.length() - start > maxLength) {
        SIPStackServices::Trace(0, "SIPMessage::Render %s of %d bytes refused, the limit is %d\n", methodText.c_str(),
                                out.length() - start, maxLength);
        out.replace(start, SIPData::npos, nullptr, 0);
        return false;
    }
    return true;
}

int SIPMessage::RenderedSizeHint() const {
    // Room for the start line, and for each header its name, its parts and
    // the separators around them; a header rendered longer only grows dst.
    int size = 128;
    // The iterator takes a non-const list, hence the cast; the list is only read.
    OSListIterator it(const_cast<OSIndirectList*>(&headers));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* header = static_cast<const SIPMsgHdr*>(o);
        size += header->name.length() + header->displayName.length() + header->uriText.length() +
                header->GetBody().length() + 8;
    }
    return size;
}

void SIPMessage::Trace() {
    if (type == SIP_RESPONSE && !statusLine)
        SIPStackServices::Trace(0, "SIPMessage::Render NO DISPLAY!!!\r\n");
    SIPData text;
    Render(text);
    SIPStackServices::Trace(0, "%s\n", text.c_str());
}

// The caller owns the copy, which uses no arena of its own and gets a fresh Date text. errorCode,
// errorText and renewPeerRecord are not carried over and start at their defaults.
SIPMessage* SIPMessage::Duplicate() {
    auto* copy = new SIPMessage(type);
    if (requestLine)
        copy->requestLine.reset(requestLine->Duplicate());
    if (statusLine)
        copy->statusLine.reset(statusLine->Duplicate());
    copy->fromNetwork = fromNetwork;
    copy->sentBy = sentBy;
    copy->sentByHost = sentByHost;
    copy->sentByPort = sentByPort;
    copy->sentByTransport = sentByTransport;
    copy->branch = branch;
    copy->methodText = methodText;
    copy->receiveAddress = receiveAddress;
    copy->receivePort = receivePort;
    copy->receiveTransport = receiveTransport;
    copy->sendAddress = sendAddress;
    copy->sendPort = sendPort;
    copy->sendTransport = sendTransport;
    copy->toTag = toTag;
    copy->fromTag = fromTag;
    copy->callId = callId;
    copy->cseqNumberText = cseqNumberText;
    copy->cseqNumber = cseqNumber;
    copy->fromUser = fromUser;
    copy->toUser = toUser;
    copy->contactUser = contactUser;
    copy->toURIText = toURIText;
    copy->fromURIText = fromURIText;
    copy->contactURIText = contactURIText;
    OSListIterator it(&headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* header = static_cast<SIPMsgHdr*>(o);
        SIPMsgHdr* duplicate = header->Duplicate();
        copy->AddMsgHdr(duplicate);
        // The shortcut pointers must point at the copy's own headers, so each is matched by
        // identity and set to the new duplicate. Copying the pointers would leave them dangling
        // once the original is deleted.
        if (header == topVia)
            copy->topVia = duplicate;
        else if (header == to)
            copy->to = duplicate;
        else if (header == from)
            copy->from = duplicate;
        else if (header == callIdHdr)
            copy->callIdHdr = duplicate;
        else if (header == cseq)
            copy->cseq = duplicate;
    }
    copy->bodyText = bodyText;
    // A model not yet built stays pending in the copy too, which then builds its own from its
    // bodyText.
    copy->pendingBody_ = pendingBody_;
    if (body_)
        copy->body_.reset(body_->Duplicate());
    return copy;
}

void SIPMessage::SetReceiveInfo(const SIPData& address, const SIPData& port, SIPTransportType transport) {
    receiveAddress = address;
    receivePort = port;
    receiveTransport = transport;
}

void SIPMessage::SetSendInfo(const SIPData& address, const SIPData& port, SIPTransportType transport) {
    sendAddress = address;
    sendPort = port;
    sendTransport = transport;
}

SIPMethod SIPMessage::GetMethod() const {
    return (type == SIP_REQUEST && requestLine) ? requestLine->method : SIP_NOMETHOD;
}

SIPResponseCode SIPMessage::GetResponseCode() const {
    return (type == SIP_RESPONSE && statusLine) ? statusLine->code : RC_NoCode;
}

// Gives the first header of the kind in message order, so for Via the topmost one, or null when
// there is none. It stays the message's property.
SIPMsgHdr* SIPMessage::GetMsgHdr(SIPMessageHeader kind) const {
    OSListIterator it(const_cast<OSIndirectList*>(&headers));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* header = static_cast<SIPMsgHdr*>(o);
        if (header->kind == kind)
            return header;
    }
    return nullptr;
}

// Hands out the message's own header objects, in message order, not copies. out is not emptied
// first, so earlier entries remain.
void SIPMessage::GetMsgHdrs(OSIndirectList* out, SIPMessageHeader kind) const {
    if (out == nullptr)
        return;
    OSListIterator it(const_cast<OSIndirectList*>(&headers));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (static_cast<SIPMsgHdr*>(o)->kind == kind)
            out->Append(o);
    }
}

// Notes a single-use kind but does not refuse a second one; only ParseHeaderLine does that. It
// also leaves topVia, to, callId and the like alone, as those are set by AddHeader.
void SIPMessage::AddMsgHdr(SIPMsgHdr* header) {
    if (header == nullptr)
        return;
    header->AppendTo(headers);
    if (IsSingle(header->kind))
        singles_ |= Bit(header->kind);
}

// Takes the first header each time until none is left, which keeps their order in out.
void SIPMessage::MoveHeadersTo(OSIndirectList* out) {
    while (headers.FirstObject() != nullptr) {
        OSListObj* header = headers.FirstObject();
        headers.Remove(header);
        static_cast<SIPMsgHdr*>(header)->AppendTo(*out);
    }
    // The headers now belong to out, so these pointers must not outlive the move. Clearing the
    // bits lets the message parse a new Call-ID or CSeq. Texts read earlier, such as callId and
    // the tags, keep their values.
    topVia = to = from = callIdHdr = cseq = nullptr;
    singles_ = 0;
}
