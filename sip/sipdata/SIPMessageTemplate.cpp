/*
 * Composes a whole SIP message from a list of lines and an optional body. Callers add lines in the
 * order they are to appear and choose the body with one of the Form...MsgBody methods, each of
 * which replaces the body and its kind. FormSIPMessage then decides through BodyToAttach whether
 * the body goes out, renders every line, joins the texts, parses the result into a SIPMessage and
 * attaches a parsed model of the body. The decision must precede the rendering, because the
 * Content-Length line asks this template for the length.
 */
#include "sip/sipdata/SIPMessageTemplate.h"

#include "sip/sipdata/SIPCallMedia.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageWaiting.h"
#include "sip/sipdata/SIPParameter.h"
#include "sip/sipdata/SIPSDPSession.h"
#include "sip/sipdata/SIPStackServices.h"

#include <cstdint>
#include <memory>

namespace {

bool EndsInCRLF(const SIPData& text) {
    int n = text.length();
    return n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n';
}

bool HoldsLineBreak(const SIPData& text) {
    for (char c : text.View()) {
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    }
    return false;
}

// The texts of the call and its records that go into the SDP; each must
// stay on its own line.
bool SDPTextsAllowed(const SIPCallMedia& call, const SIPData* address) {
    // The last entry is the caller's optional address, which may be null; the loop skips it then.
    const SIPData* texts[] = {&call.mediaAddr, &call.mediaPort, &call.multicastAddr, &call.natAddr, address};
    for (const SIPData* t : texts) {
        if (t != nullptr && HoldsLineBreak(*t))
            return false;
    }
    if (const SIPV150Cap* v150 = call.localV150Cap.get()) {
        for (const SIPData* t : {&v150->version, &v150->modulationText, &v150->telephoneEvents}) {
            if (HoldsLineBreak(*t))
                return false;
        }
    }
    if (const SIPVideoDesc* video = call.localVideoDesc.get()) {
        // The iterator takes a non-const list, hence the cast; the list is only read here.
        OSListIterator caps(const_cast<OSIndirectList*>(&video->caps));
        for (OSListObj* o; (o = caps.Next()) != nullptr;) {
            OSListIterator params(&static_cast<SIPVideoCap*>(o)->parameters);
            for (OSListObj* p; (p = params.Next()) != nullptr;) {
                auto* parameter = static_cast<SIPParameter*>(p);
                if (HoldsLineBreak(parameter->name) || HoldsLineBreak(parameter->value))
                    return false;
            }
        }
    }
    return true;
}

// The rtpmap (and fmtp) lines of an audio payload we offer; null for one we
// do not.
const char* AudioMap(int payloadType) {
    // A payload type that gets null here is left out of the media line as well as the maps, so the
    // two stay in step.
    switch (payloadType) {
    case 0:
        return "a=rtpmap:0 PCMU/8000\r\n";
    case 8:
        return "a=rtpmap:8 PCMA/8000\r\n";
    case 9:
        return "a=rtpmap:9 G722/8000\r\n";
    case 18:
        return "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\n";
    default:
        return nullptr;
    }
}

const char* VideoEncoding(SIPVideoCap::SIPVideoMediaType type) {
    switch (type) {
    case SIPVideoCap::H264:
        return "H264/90000";
    case SIPVideoCap::H261:
        return "H261/90000";
    case SIPVideoCap::H263:
        return "H263/90000";
    case SIPVideoCap::H263_1998:
        return "H263-1998/90000";
    case SIPVideoCap::H263_2000:
        return "H263-2000/90000";
    }
    return nullptr;
}

const char* Direction(const SIPCallMedia& call) {
    // Our hold: we only send, or nothing at all when the far end holds us
    // too.
    if (call.mediaAddr == "0.0.0.0")
        return call.recvOnly || call.inactive ? "a=inactive\r\n" : "a=sendonly\r\n";
    // The order decides when several flags are set: receive-only wins over inactive, then
    // send-receive, then send-only. With none set no attribute is written.
    if (call.recvOnly)
        return "a=recvonly\r\n";
    if (call.inactive)
        return "a=inactive\r\n";
    if (call.sendRecv)
        return "a=sendrecv\r\n";
    if (call.sendOnly)
        return "a=sendonly\r\n";
    return "";
}

SIPData Number(unsigned long n) { return SIPData(n); }

void AppendVideo(SIPData& sdp, const SIPVideoDesc& video) {
    OSIndirectList& caps = const_cast<OSIndirectList&>(video.caps);
    sdp += SIPData("m=video ") + Number(video.port) + " RTP/AVP";
    OSListIterator formats(&caps);
    // The media line must name every payload type before the first attribute line, so the
    // capabilities are walked twice. A type without a known encoding is still listed here and
    // merely gets no rtpmap line.
    for (OSListObj* o; (o = formats.Next()) != nullptr;)
        sdp += SIPData(" ") + SIPData(static_cast<SIPVideoCap*>(o)->payloadType);
    sdp += "\r\n";
    // A port of 0 declines video: the media line alone.
    if (video.port == 0)
        return;
    OSListIterator maps(&caps);
    for (OSListObj* o; (o = maps.Next()) != nullptr;) {
        auto* cap = static_cast<SIPVideoCap*>(o);
        SIPData pt(cap->payloadType);
        if (const char* encoding = VideoEncoding(cap->mediaType))
            sdp += SIPData("a=rtpmap:") + pt + " " + encoding + "\r\n";
        // An fmtp line without parameters would be empty, so none is begun. Otherwise the pairs
        // are joined by semicolons on one line, as in "a=fmtp:97 x=1;y=2".
        if (cap->parameters.count == 0)
            continue;
        sdp += SIPData("a=fmtp:") + pt + " ";
        bool first = true;
        OSListIterator params(&cap->parameters);
        for (OSListObj* p; (p = params.Next()) != nullptr;) {
            auto* parameter = static_cast<SIPParameter*>(p);
            if (!first)
                sdp += ";";
            sdp += parameter->name + "=" + parameter->value;
            first = false;
        }
        sdp += "\r\n";
    }
}

SIPData V150Parameters(const SIPV150Cap& v150) {
    return SIPData("mr=") + Number(v150.mr) + ";mg=" + Number(v150.mg) + ";CDSCselect=" + Number(v150.cdscSelect) +
           ";mrmods=" + v150.modulationText + ";jmdelay=" + (v150.jmDelay ? "yes" : "no") + ";versn=" +
           v150.version;
}

void AppendV150(SIPData& sdp, const SIPV150Cap& v150) {
    SIPData mr = Number(v150.v150mrPT);
    // As a capability, the relay is only described by cdsc and cpar attributes and opens no
    // stream. Otherwise it gets a media line of its own with the SPRT port, and the same
    // parameters follow as ordinary attributes.
    if (v150.asCapability) {
        sdp += "a=sqn:0\r\n";
        sdp += SIPData("a=cdsc:1 audio udpsprt ") + mr + "\r\n";
        sdp += SIPData("a=cpar:a=sprtmap:") + mr + " v150mr/8000\r\n";
        sdp += SIPData("a=cpar:a=fmtp:") + mr + " " + V150Parameters(v150) + "\r\n";
        return;
    }
    sdp += SIPData("m=audio ") + Number(v150.sprtPort) + " udpsprt " + mr + "\r\n";
    sdp += SIPData("a=sprtmap:") + mr + " v150mr/8000\r\n";
    sdp += SIPData("a=fmtp:") + mr + " " + V150Parameters(v150) + "\r\n";
}

}  // namespace

SIPMessageTemplate::SIPMessageTemplate(SIPMsgType type, SIPTransportType transport)
    : msgType(type), transport(transport) {}

SIPMessageLine* SIPMessageTemplate::Append(SIPMessageLine* line) {
    // The list order is the order on the wire, so the request line goes first and Content-Length,
    // which closes the header block, last.
    lines.Append(line);
    return line;
}

SIPMessageLine* SIPMessageTemplate::AddLine(SIPMethod method) { return Append(new SIPMessageLine(this, method)); }

SIPMessageLine* SIPMessageTemplate::AddLine(SIPMessageHeader header) {
    return Append(new SIPMessageLine(this, header));
}

SIPMessageLine* SIPMessageTemplate::AddLine(SIPResponseCode code) { return Append(new SIPMessageLine(this, code)); }

void SIPMessageTemplate::FormXMLMsgBody(const SIPData& xml) {
    // The text is stored unchecked. BodyToAttach later drops it unless it ends in CRLF, so the
    // caller must supply that ending.
    body = xml;
    bodyType = SIPMsgBody::BODY_DIALOG_INFO;
}

void SIPMessageTemplate::FormSIPFragMsgBody(const char* text) {
    // A null text gives an empty body, and the message then goes out without one.
    body = text != nullptr ? SIPData(text) : SIPData();
    bodyType = SIPMsgBody::BODY_SIPFRAG;
}

void SIPMessageTemplate::FormSMSMsgBody(const SIPMessageWaiting* subscription) {
    bodyType = SIPMsgBody::BODY_MESSAGE_SUMMARY;
    const int32_t none[4] = {0, 0, 0, 0};
    const int32_t* c = subscription != nullptr ? subscription->counts : none;
    // In 64 bits: the difference of two counts may not fit in 32.
    const int64_t fresh = c[1] > 0 ? c[1] : 0;
    // The second figure is what remains of c[0] after the fresh messages and c[3]. Counts of 10,
    // 3, 0 and 2 give 10 - 3 - 2 = 5, written as "Voice-Message: 3/5". A negative remainder is
    // written as 0.
    const int64_t rest = static_cast<int64_t>(c[0]) - fresh - c[3];
    body = fresh != 0 ? "Messages-Waiting: yes\r\n" : "Messages-Waiting: no\r\n";
    if (fresh == 0 && rest == 0)
        return;
    body += SIPData("Voice-Message: ") + SIPData(std::to_string(fresh)) + "/" +
            SIPData(std::to_string(rest > 0 ? rest : 0)) + "\r\n";
}

bool SIPMessageTemplate::FormSDPMsgBody(SIPSDPSession* dialog, SIPData* address, OSIndirectList* caps, int ptime,
                                        bool) {
    // Erased before the checks, so a refused call leaves no body from an earlier one behind.
    body.Erase();
    bodyType = SIPMsgBody::BODY_SDP;
    const SIPCallMedia* call = dialog != nullptr ? dialog->SDPMedia() : nullptr;
    if (call == nullptr) {
        SIPStackServices::Trace(0, "SIPMessageTemplate::FormSDPMsgBody without a dialog and call\n");
        return false;
    }
    if (!SDPTextsAllowed(*call, address) || HoldsLineBreak(dialog->SDPSessionId())) {
        SIPStackServices::Trace(0,
                                "SIPMessageTemplate::FormSDPMsgBody refused: a text of the call holds CR, LF or NUL\n");
        return false;
    }
    // The version is counted up only once the checks have passed, and the new number goes into the
    // o= line. Every successful call uses one up, even if the message is never sent.
    dialog->SDPSessionVersion()++;
    const bool nat = call->natMode != DbSystem::NATNone;
    const bool pausing = call->mediaAddr == "0.0.0.0";
    // Behind NAT the origin is the NAT address even during a hold; otherwise the caller's address
    // goes before the media address.
    const SIPData& origin = nat ? call->natAddr : address != nullptr ? *address : call->mediaAddr;
    const SIPData& connection = nat && !pausing              ? call->natAddr
                                : !call->multicastAddr.empty() ? call->multicastAddr
                                                               : call->mediaAddr;
    const SIPV150Cap* v150 = call->localV150Cap.get();

    SIPData sdp = "v=0\r\n";
    sdp += SIPData("o=Zentravox ") + dialog->SDPSessionId() + " " + dialog->SDPSessionVersion() + " IN IP4 " + origin +
           "\r\n";
    sdp += "s=RTP Audio\r\n";
    sdp += SIPData("c=IN IP4 ") + connection + "\r\n";
    sdp += "t=0 0\r\n";
    if (!call->multicastAddr.empty())
        sdp += "a=recvonly\r\n";

    // Formats and maps are gathered side by side in one pass, because the media line has to be
    // complete before the first map follows it. The capability order becomes the order of
    // preference in that line.
    SIPData formats;
    SIPData maps;
    if (caps != nullptr) {
        OSListIterator it(caps);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* cap = static_cast<SIPCap*>(o);
            // A ptime of 0 asks for the first nonzero one in the list, even from a capability
            // whose payload is not offered. Capabilities with 0, 20 and 30 give 20.
            if (ptime == 0)
                ptime = cap->ptime;
            if (const char* map = AudioMap(cap->payloadType)) {
                formats += SIPData(" ") + SIPData(cap->payloadType);
                maps += map;
            }
        }
    }
    // Without V.150 the telephone events use the fixed payload type 101. Capabilities 0 and 18
    // then yield the format list "0 18 101". With V.150 the event type and its range come from the
    // call's record.
    if (v150 == nullptr) {
        formats += " 101";
        maps += "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
    } else {
        SIPData events = Number(v150->telephoneEventPT);
        formats += SIPData(" ") + events + " " + Number(v150->v150fwPT);
        // A payload type of 0 means there is no NoAudio format. The same test guards its rtpmap
        // line below, so neither appears without the other.
        if (v150->noAudioPT != 0)
            formats += SIPData(" ") + Number(v150->noAudioPT);
        maps += SIPData("a=rtpmap:") + events + " telephone-event/8000\r\n";
        maps += SIPData("a=fmtp:") + events + " " + v150->telephoneEvents + "\r\n";
        maps += SIPData("a=rtpmap:") + Number(v150->v150fwPT) + " v150fw/8000\r\n";
        if (v150->noAudioPT != 0)
            maps += SIPData("a=rtpmap:") + Number(v150->noAudioPT) + " NoAudio/8000\r\n";
    }
    sdp += SIPData("m=audio ") + call->mediaPort + " RTP/AVP" + formats + "\r\n";
    // SDP attributes belong to the media line before them, so everything about audio must be
    // written before AppendVideo or AppendV150 opens another section.
    sdp += maps;
    sdp += Direction(*call);
    sdp += SIPData("a=ptime:") + SIPData(ptime) + "\r\n";
    sdp += "a=silenceSupp:off - - - -\r\n";
    if (call->localVideoDesc)
        AppendVideo(sdp, *call->localVideoDesc);
    if (v150 != nullptr)
        AppendV150(sdp, *v150);
    // Assigned only when complete. Every line above ends in CRLF, which BodyToAttach demands of a
    // body.
    body = sdp;
    return true;
}

// Returns the body only if a Content-Length line was added and the body ends in CRLF; otherwise an
// empty text, so that the message goes out without a body. It changes nothing in the template.
SIPData SIPMessageTemplate::BodyToAttach() const {
    bool lengthLine = false;
    int given = 0;
    OSListIterator it(const_cast<OSIndirectList*>(&lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* line = static_cast<SIPMessageLine*>(o);
        if (line->header == HDR_Content_Length && line->method == SIP_NOMETHOD && line->response == RC_NoCode) {
            lengthLine = true;
            // With several Content-Length lines the value of the last one counts.
            given = line->value;
        }
    }
    if (!lengthLine || body.empty()) {
        if (lengthLine && given != 0)
            SIPStackServices::Trace(0, "SIPCall::Setup Content Length Mismatch\r\n");
        return SIPData();
    }
    if (!EndsInCRLF(body)) {
        SIPStackServices::Trace(0, "SIPCall::Setup Malformed Message Body\r\n");
        return SIPData();
    }
    // A wrong value is traced but does no harm to the message, since the rendered line takes its
    // number from the template and not from this value.
    if (given != body.length())
        SIPStackServices::Trace(0,
                                "SIPMessageTemplate::FormSIPMessage Content-Length %d given for a body of %d bytes\n",
                                given, body.length());
    return body;
}

SIPMessage* SIPMessageTemplate::FormSIPMessage() {
    // Stored before the loop because the Content-Length line asks for its length while rendering;
    // set later, the header would give the length of an earlier body.
    attached_ = BodyToAttach();
    SIPData text;
    OSListIterator it(&lines);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* line = static_cast<SIPMessageLine*>(o);
        // One refused line gives up the whole message, so the caller must be ready for null. Lines
        // with empty text are no failure and simply add nothing.
        if (!line->Render())
            return nullptr;
        text += line->text;
    }
    // No separator is added: the blank line before the body comes from the Content-Length line.
    text += attached_;
    SIPMessage* message = SIPMessage::Parse(text);
    // Null here means that the composed text did not parse, and it is passed on to the caller.
    if (message == nullptr || attached_.empty())
        return message;
    auto model = std::make_unique<SIPMsgBody>(attached_, bodyType);
    if (model->Parse()) {
        // The release hands the model to the message; when parsing fails, the unique_ptr deletes
        // it instead.
        message->SetBody(model.release());
    } else {
        // Kept as text rather than sent as the rendering of a model that
        // holds nothing.
        SIPStackServices::Trace(0,
                                "SIPMessageTemplate::FormSIPMessage the body (kind %d) does not parse; sent as text\n",
                                static_cast<int>(bodyType));
        message->SetBodyText(attached_);
    }
    return message;
}
