/*
 * Finds the kind of a message body and, for SDP, turns its text into session descriptions and
 * back. ParseSDP cuts the text into lines and Take sorts them into an SDPScan, the state of one
 * session. At the next "v=0" line or the end of the text, CloseSession puts the capability
 * declarations behind the other lines, parses the lot into a SIPMBSessionDesc and resets the scan.
 * The setters and Render work on that model, not on the text, so an SDP body without a parsed
 * session renders as nothing.
 */
#include "sip/sipdata/SIPMsgBody.h"

#include "kernel/OSConsole.h"
#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMBSessionDesc.h"
#include "sip/sipdata/SIPMBTimeDesc.h"

#include <cstring>
#include <vector>

namespace {

// One "m=" line of the session being read, with the lines that capability
// declarations after it made.
struct MediaLineCopy {
    // Copies of two fields, because the media line itself moves on into SDPScan::collected.
    SIPData media;
    SIPData port;
    std::vector<std::unique_ptr<SIPMBParameter>> declared;
};

// What ParseSDP keeps while it reads the lines of one session.
struct SDPScan {
    OSIndirectList collected{1};
    std::vector<MediaLineCopy> mediaLines;
    // Declarations before the first "m=" line, for every media line.
    std::vector<std::unique_ptr<SIPMBParameter>> sessionDeclared;
    // Kinds of line met so far in this session; v, o and s are set only by lines that come before
    // the first "t=" line.
    bool v = false, o = false, s = false, t = false, m = false;
    bool sqnSeen = false;

    bool Complete() const { return v && o && s && t && m; }
    // Also forgets sqnSeen, so declarations in the next session need an "a=sqn:" line of their
    // own.
    void NextSession() {
        collected.Flush();
        mediaLines.clear();
        sessionDeclared.clear();
        v = o = s = t = m = sqnSeen = false;
    }
};

bool StartsWith(const SIPData& text, const char* prefix) {
    return text.Compare(prefix, static_cast<int>(std::strlen(prefix))) == 0;
}

bool IsDeclaration(const SIPMBParameter& line, const char* prefix) {
    return line.name == "a" && StartsWith(line.value, prefix);
}

// The next line of rest: up to LF, less one CR before it. A last line
// without LF is a line too: a body is cut by its length, not by lines.
bool TakeLine(std::string_view& rest, std::string_view& line) {
    if (rest.empty())
        return false;
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        line = rest;
        rest = std::string_view();
        // The line holds at least one character here, since an empty rest has already returned, so
        // back() has something to read.
        if (line.back() == '\r')
            line.remove_suffix(1);
        return true;
    }
    line = rest.substr(0, (lf > 0 && rest[lf - 1] == '\r') ? lf - 1 : lf);
    rest.remove_prefix(lf + 1);
    return true;
}

// A declared media line takes the port of the media line it was declared
// with in place of its word PORT.
void PlaceOnPort(SIPMBParameter& line, const SIPData& port) {
    // With port 4000, "audio PORT RTP/AVP 0" has the word at 5, and what follows starts at 5 + 6,
    // giving "audio 4000 RTP/AVP 0". A value that ends in " PORT" has no blank after the word and
    // takes the second branch.
    int at = line.value.Find(" PORT ");
    if (at != SIPData::npos)
        line.value = line.value.SubString(0, at) + " " + port + " " + line.value.SubString(at + 6, SIPData::npos);
    else if (line.value.length() >= 5 && line.value.SubString(line.value.length() - 5, SIPData::npos) == " PORT")
        line.value = line.value.SubString(0, line.value.length() - 5) + " " + port;
    line.value.RemoveBlanks();
    // The fields must be read again from the new value, because CloseSession tells the session
    // parser that its lines are already tokenised.
    line.MBParse();
}

// Sorts one line into the scan: it is collected, kept aside as a declaration, or dropped. Until
// the first "t=" line nothing is treated as a declaration, so an "a=sqn:" or "a=cdsc:" line up
// there is collected as it stands.
void Take(SDPScan& scan, std::unique_ptr<SIPMBParameter> line) {
    const SIPData& name = line->name;
    if (name == "t" || name == "r") {
        // An "r=" line is collected too but does not count as the time line a session needs.
        scan.t = scan.t || name == "t";
    } else if (name == "m") {
        scan.mediaLines.push_back(
            {line->Field(SIPMBParameter::M_MEDIA), line->Field(SIPMBParameter::M_PORT), {}});
        scan.m = true;
    } else if (!scan.t) {
        scan.v = scan.v || name == "v";
        scan.o = scan.o || name == "o";
        scan.s = scan.s || name == "s";
    } else if (IsDeclaration(*line, "sqn:")) {
        scan.sqnSeen = true;
        // The "a=sqn:" line only switches declarations on; it is not collected and so is not
        // rendered.
        return;
    } else if (IsDeclaration(*line, "cdsc:") || IsDeclaration(*line, "cpar:")) {
        // Declarations count only after an "a=sqn:" line.
        if (!scan.sqnSeen || !SIPMsgBody::ProcessCDesc(line.get()))
            return;
        std::unique_ptr<SIPMBParameter> declared(SIPMBParameter::FromLine(line->name + "=" + line->value));
        if (scan.mediaLines.empty())
            scan.sessionDeclared.push_back(std::move(declared));
        else
            scan.mediaLines.back().declared.push_back(std::move(declared));
        return;
    }
    line.release()->AppendTo(scan.collected);
}

// Moves the declared lines behind the session's own, each declared media
// line on the port of its media line.
void PlaceDeclarations(SDPScan& scan) {
    // Declarations made before the first media line are copied to the media lines they suit. With
    // one media line all of them go there, so a declared image line takes the port of an audio
    // line. With several, a declared "m" line goes to those of the same media, while other
    // declared lines go to all.
    if (!scan.mediaLines.empty() && !scan.sessionDeclared.empty()) {
        bool single = scan.mediaLines.size() == 1;
        for (MediaLineCopy& copy : scan.mediaLines) {
            for (const auto& d : scan.sessionDeclared) {
                if (single || d->name != "m" || d->Field(SIPMBParameter::M_MEDIA) == copy.media)
                    copy.declared.emplace_back(d->Duplicate());
            }
        }
    }
    // Appending at the very end keeps each declared media line, and the lines declared after it,
    // from splitting the session's own media descriptions.
    for (MediaLineCopy& copy : scan.mediaLines) {
        for (auto& d : copy.declared) {
            if (d->name == "m")
                PlaceOnPort(*d, copy.port);
            d.release()->AppendTo(scan.collected);
        }
    }
    if (Console != nullptr && !scan.mediaLines.empty())
        Console->Print("SIPMsgBody::ParseSDP - Flush mbmlist size %d", static_cast<int>(scan.mediaLines.size()));
    if (Console != nullptr && !scan.sessionDeclared.empty())
        Console->Print("SIPMsgBody::ParseSDP - Flush addmlist size %d", static_cast<int>(scan.sessionDeclared.size()));
}

bool HasLine(const OSIndirectList& lines, const char* name) {
    OSListIterator it(const_cast<OSIndirectList*>(&lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (static_cast<SIPMBParameter*>(o)->name == name)
            return true;
    }
    return false;
}

// media must match what descs holds, since the casts below are unchecked: true for media
// descriptions, false for time descriptions.
bool AnyHasLine(const OSIndirectList& descs, const char* name, bool media) {
    OSListIterator it(const_cast<OSIndirectList*>(&descs));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        const OSIndirectList& lines =
            media ? static_cast<SIPMBMediaDesc*>(o)->lines : static_cast<SIPMBTimeDesc*>(o)->lines;
        if (HasLine(lines, name))
            return true;
    }
    return false;
}

// A session keeps, after its line order is checked, every kind of line a
// session needs; what it renders then parses again as itself.
bool HoldsEveryKind(const SIPMBSessionDesc& s) {
    return HasLine(s.preTimeLines, "v") && HasLine(s.preTimeLines, "o") && HasLine(s.preTimeLines, "s") &&
           AnyHasLine(s.timeDescs, "t", false) && AnyHasLine(s.mediaDescs, "m", true);
}

// Parses the collected lines into a session description.
bool CloseSession(SDPScan& scan, OSIndirectList& sessions) {
    PlaceDeclarations(scan);
    auto session = std::make_unique<SIPMBSessionDesc>();
    // Every collected line was tokenised as it was read or rewritten.
    bool ok = session->Parse(&scan.collected, true) && HoldsEveryKind(*session);
    if (ok)
        sessions.Append(session.release());
    // Done after a failure too, so the caller finds an empty scan either way.
    scan.NextSession();
    return ok;
}

}  // namespace

SIPMsgBody::SIPMsgBody(const SIPData& text, SIPMsgBodyType type)
    : type(type), text(text), parse(type == BODY_SDP || type == BODY_DIALOG_INFO) {
    if (type == BODY_DIALOG_INFO) {
        xmlDoc = std::make_unique<SIPXMLDoc>(XD_DIALOG_INFO);
        xmlDoc->text = text;
    }
}

SIPMsgBody::~SIPMsgBody() = default;

// Looks for the media type anywhere in the value, so "application/sdp;charset=UTF-8" still gives
// BODY_SDP. The first match in table order wins.
SIPMsgBody::SIPMsgBodyType SIPMsgBody::TypeOf(const SIPData& contentType) {
    static const struct {
        const char* media;
        SIPMsgBodyType type;
    } kinds[] = {
        {"application/sdp", BODY_SDP},
        {"application/dialog-info+xml", BODY_DIALOG_INFO},
        {"application/simple-message-summary", BODY_MESSAGE_SUMMARY},
        {"application/dtmf-relay", BODY_DTMF_RELAY},
        {"message/sipfrag", BODY_SIPFRAG},
    };
    for (const auto& kind : kinds) {
        if (contentType.Findi(kind.media) != SIPData::npos)
            return kind.type;
    }
    return BODY_OTHER;
}

bool SIPMsgBody::Parse() {
    if (!parse)
        return true;
    if (type == BODY_DIALOG_INFO)
        return xmlDoc->Parse();
    return ParseSDP();
}

void SIPMsgBody::Render(SIPData& out) const {
    if (type != BODY_SDP) {
        out += text;
        return;
    }
    OSListIterator it(const_cast<OSIndirectList*>(&sessions));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<SIPMBSessionDesc*>(o)->Render(out);
}

SIPMsgBody* SIPMsgBody::Duplicate() const {
    SIPData rendered;
    Render(rendered);
    // The copy's text is the rendering, so changes made to an SDP model since it was parsed are
    // carried over. The caller owns the copy.
    auto* copy = new SIPMsgBody(rendered, type);
    copy->Parse();
    return copy;
}

SIPMBMediaDesc* SIPMsgBody::GetMBMediaDesc(SIPMBMediaDesc::TransProto proto, const char* media) const {
    OSListIterator it(const_cast<OSIndirectList*>(&sessions));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (SIPMBMediaDesc* desc = static_cast<SIPMBSessionDesc*>(o)->GetMBMediaDesc(proto, media))
            return desc;
    }
    return nullptr;
}

SIPMBMediaDesc* SIPMsgBody::GetCaps(uint16_t* out, SIPMBMediaDesc::TransProto proto, const char* media) const {
    SIPMBMediaDesc* desc = GetMBMediaDesc(proto, media);
    // A null out makes this a plain lookup. The description returned still belongs to its session.
    if (desc != nullptr && out != nullptr)
        desc->CopyPayloads(out);
    return desc;
}

// Changes the model and leaves text alone, so a later ParseSDP, which rebuilds from text, loses
// the change. The same holds for SetMediaPort.
void SIPMsgBody::SetRemAddr(const SIPData& addr) {
    if (auto* first = static_cast<SIPMBSessionDesc*>(sessions.FirstObject()))
        first->SetRemAddr(addr);
}

void SIPMsgBody::SetMediaPort(uint16_t port, SIPMBMediaDesc::TransProto proto) {
    if (auto* first = static_cast<SIPMBSessionDesc*>(sessions.FirstObject()))
        first->SetMediaPort(port, proto);
}

bool SIPMsgBody::ParseSDP() {
    sessions.Flush();
    SDPScan scan;
    // A view into text, which must stay unchanged while the loop runs.
    std::string_view rest = text.View();
    bool result = true;
    for (std::string_view raw; TakeLine(rest, raw);) {
        std::unique_ptr<SIPMBParameter> line(SIPMBParameter::FromText(raw));
        // A "v=0" line begins the next session; a body begins with one.
        if (scan.collected.count > 0 && line->name == "v" && line->value == "0") {
            // Leaving here with result still true is a failure all the same: the Complete() test
            // after the loop sees the same unfinished scan.
            if (!scan.Complete())
                break;
            // This empties the scan, so the "v=0" line in hand is taken below as the first line of
            // the new session.
            if (!CloseSession(scan, sessions)) {
                result = false;
                break;
            }
        } else if (scan.collected.count == 0 && raw != "v=0") {
            result = false;
            break;
        }
        Take(scan, std::move(line));
    }
    // No "v=0" line follows the last session, so it is closed here. An empty text never enters the
    // loop and fails on Complete().
    if (result)
        result = scan.Complete() && CloseSession(scan, sessions);
    if (!result)
        sessions.Flush();
    return result;
}

bool SIPMsgBody::ProcessCDesc(SIPParameter* line) {
    if (line == nullptr)
        return false;
    const SIPData& v = line->value;
    // The first blank tells the two spellings apart: in "cdsc:12 audio" the head is "cdsc:12", in
    // "cdsc: 12 audio" it is just "cdsc:".
    int blank = v.Find(" ");
    SIPData head = v.SubString(0, blank);
    if (StartsWith(v, "cdsc:")) {
        if (blank == SIPData::npos)
            return false;
        int at = blank + 1;
        if (head == "cdsc:") {
            // "cdsc: 12 audio ...": the capability number stands apart.
            while (at < v.length() && v[at] == ' ')
                ++at;
            int digits = at;
            while (at < v.length() && v[at] >= '0' && v[at] <= '9')
                ++at;
            // The number needs at least one digit and a blank after it; its value is not kept.
            if (at == digits || at >= v.length() || v[at] != ' ')
                return false;
            ++at;
        }
        SIPData rest = v.SubString(at, SIPData::npos);
        int end = rest.Find(" ");
        SIPData media = rest.SubString(0, end);
        if (media.empty())
            return false;
        // The remainder keeps its leading blank, so "cdsc: 12 audio RTP/AVP 0" becomes "audio PORT
        // RTP/AVP 0", the form PlaceOnPort looks for.
        SIPData remainder = end == SIPData::npos ? SIPData() : rest.SubString(end, SIPData::npos);
        line->name = "m";
        line->value = media + " PORT" + remainder;
        return true;
    }
    if (!StartsWith(v, "cpar:"))
        return false;
    // In "cpar:a=fmtp:18 annexb=no" the first blank lies inside the carried line, so the cut is
    // made after the five characters of the prefix instead.
    bool apart = blank != SIPData::npos && head == "cpar:";
    SIPData carried = v.SubString(apart ? blank + 1 : 5, SIPData::npos);
    // The first "=" splits name from value: "a=fmtp:18 annexb=no" gives "a" and "fmtp:18
    // annexb=no".
    int equals = carried.Find("=");
    if (equals == SIPData::npos)
        return false;
    SIPData name = carried.SubString(0, equals).RemoveBlanks();
    SIPData value = carried.SubString(equals + 1, SIPData::npos).RemoveBlanks();
    // What a declaration carries is a plain line, never a declaration.
    if (name.empty() || (name == "a" && (StartsWith(value, "sqn:") || StartsWith(value, "cdsc:") ||
                                         StartsWith(value, "cpar:"))))
        return false;
    // Written only after the last check, which keeps a refused line untouched. Take then builds a
    // fresh line from the new name and value.
    line->name = name;
    line->value = value;
    return true;
}
