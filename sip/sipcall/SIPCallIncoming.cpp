// The answering side of a SIP call: the far end's INVITE becomes the set-up
// the record knows from H.323, with the far end's media as a capability set
// (or stand-in media when the INVITE carries no offer); the record's
// alerting becomes 180 Ringing, with our SDP once our media are known, and
// its answer the 200 OK with our SDP, which the dialog sends again until the
// ACK.

#include "h323/APDU.h"
#include "h323/BearerCapability.h"
#include "h323/CallReroutingArg.h"
#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/PickrequArg.h"
#include "h323/Q931Message.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/GenericURI.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPTransaction.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr unsigned short kDummyRtpPort = 5556;
constexpr unsigned short kDummyRtcpPort = 5557;
constexpr size_t kNumberWidth = 63;

// Adds an empty fast-start element to the body, unless the message type has no tag for it (a
// negative tag) or the body already holds one.
void AddEmptyFastStart(H323Message& message) {
    Asn& body = message.Body();
    int tag = H323Message::FastStartTag(body.Tag());
    if (tag >= 0 && !body.Contains(tag))
        body.Add(tag);
}

// Empty text passes as digits. OnInvite relies on this to keep an empty called number a number,
// while RaisePickupRequest tests for an empty orbit first.
bool AllDigits(const char* text) {
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// text without its escapes: each "%" goes with the two characters after it.
std::string WithoutEscapes(const SIPData& text) {
    std::string out;
    // The limit counts the characters kept, not those read, so escapes do not use up the width.
    for (int i = 0; i < text.length() && out.size() < kNumberWidth; i++) {
        if (text[i] == '%') {
            // Together with the loop's own step this passes three characters: "12%2334" gives
            // "1234". An escape cut short at the end of the text just ends the loop.
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The characters a dialled-digits alias may carry; a text of others is
// no number to hand on.
bool Dialable(const SIPData& text) {
    // strchr also finds the terminating NUL of its set, so a NUL inside the text needs its own
    // test to be turned away. Empty text passes.
    for (int i = 0; i < text.length(); i++)
        if (std::strchr("0123456789#*,", text[i]) == nullptr || text[i] == '\0')
            return false;
    return true;
}

SIPData DialableOrEmpty(const SIPData& text) { return Dialable(text) ? text : SIPData(); }

// The H.450.3 diversion reason of a Diversion reason word.
int DiversionReasonOf(const SIPData& word) {
    // A word not listed here, or an empty one, gives 0.
    if (word == "unconditional")
        return 1;
    if (word == "user-busy")
        return 2;
    if (word == "no-answer")
        return 3;
    return 0;
}

// The user part of the URI in text: between "<" and ">", else up to the
// first ";"; empty when that is no URI.
SIPData UserOfUri(const SIPData& text) {
    SIPData uri;
    const int open = text.Find("<");
    const int close = open != SIPData::npos ? text.Find(">", 1, open) : SIPData::npos;
    // SubString takes an end position, not a length: for "<sip:201@host>" the brackets are at 0
    // and 13, which gives "sip:201@host". Empty brackets leave uri empty, so the second form below
    // is tried.
    if (open != SIPData::npos && close != SIPData::npos)
        uri = text.SubString(open + 1, close);
    if (uri.empty()) {
        const int semi = text.Find(";");
        uri = semi != SIPData::npos ? text.SubString(0, semi) : text;
    }
    uri.RemoveSpaces();
    std::unique_ptr<GenericURI> parsed(GenericURI::Parse(uri));
    return parsed != nullptr ? parsed->user : SIPData();
}

// Whether the request offers or asks for the session timer.
bool WantsTimer(const SIPMessage* m) {
    OSIndirectList lines(0);
    for (SIPMessageHeader kind : {HDR_Supported, HDR_Require})
        m->GetMsgHdrs(&lines, kind);
    bool wants = false;
    OSListIterator it(&lines);
    // Each Supported and Require line is searched as plain text, so "timer" is found wherever it
    // stands in a list of options.
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPMsgHdr*>(o)->GetBody().Find("timer") != SIPData::npos)
            wants = true;
    lines.Flush();
    return wants;
}

}  // namespace

// ---- The INVITE ------------------------------------------------------------------------------------

void SIPCall::TakeInvite(SIPMessage* m, SIPRemoteRegistration* g, const SIPData& requestUser) {
    unsigned long via = 0;
    // Only a dotted address in the Via is taken; a host name leaves remoteSigAddr as it was.
    if (SockAddr::ParseDotted(m->sentByHost.c_str(), &via))
        remoteSigAddr = via;
    if (sip != nullptr) {
        remoteSigPort = localSigPort = sip->localPort;
        localSigAddr = sip->localAddr;
    }
    if (g != nullptr) {
        // A trunk is remembered by its GUID, with which CalledNumber later finds its registration
        // again; any other registration is remembered by name as a phone.
        if (g->entity == SIP_TRUNK) {
            std::memcpy(trunkGuid, g->trunkGuid, sizeof trunkGuid);
            trunkSet = true;
        } else {
            phoneName = g->name;
            phoneSet = true;
        }
    }
    SIPData number = m->fromUser;
    number.RemoveVisualSeparators();
    if (g != nullptr) {
        // The trunk's number texts make the caller's number one the user
        // dials back: "+" becomes the international prefix, a number
        // without it gets the external prefix, and our own country's
        // international form becomes the national one.
        if (!number.empty() && number[0] == '+') {
            // With the prefix "00", "+49301234" becomes "0049301234". With no international prefix
            // the "+" stays, and OnInvite then clears the number because it is not all digits.
            if (!g->internationalPrefix.empty())
                number = g->internationalPrefix + number.SubString(1, SIPData::npos);
        } else if (!g->externalPrefix.empty()) {
            number = g->externalPrefix + number;
        }
        // This comes after the prefixes so that a number that came with "+" is matched too. With
        // "00", "49" and the national prefix "0", "0049301234" loses its first four characters and
        // becomes "0301234". The match must be at the very start of the number.
        const SIPData international = g->internationalPrefix + g->countryCode;
        if (!g->countryCode.empty() && !g->nationalPrefix.empty() && number.Find(international) == 0)
            number = g->nationalPrefix + number.SubString(international.length(), SIPData::npos);
    }
    // strncpy writes no terminator when the text fills the space, so the last byte is set by hand;
    // a longer number is cut.
    std::strncpy(callingNumberA, number.c_str(), sizeof callingNumberA - 1);
    callingNumberA[sizeof callingNumberA - 1] = '\0';
    callingNameW = m->from != nullptr ? UString(m->from->displayName.c_str()) : UString();
    // The To user as written: its escapes are dropped with the set-up.
    const SIPData toUser = m->to != nullptr && m->to->uri ? m->to->uri->user : m->toUser;
    // The To user wins; the Request-URI user stands in only when the To user is empty.
    const SIPData& called = !toUser.empty() ? toUser : requestUser;
    std::strncpy(calledNumberA, called.c_str(), 96);
    calledNumberA[96] = '\0';
    // Our own user in the answers, and the far end's.
    callingNumber = m->toUser;
    destUser = m->fromUser;
    if (SIPRequestLine* line = m->GetReqLine())
        requestUri = line->uriText;
    // A Replaces header marks the INVITE as a pickup. It is only noted here, since OnInvite raises
    // the request after it has taken the media.
    if (m->GetMsgHdr(HDR_Replaces) != nullptr)
        TakePickupRequest(m);
}

// Turns the INVITE into the fields that RaisePickupRequest later encodes, and sets
// callIndependent, which makes OnInvite take that path instead of building a set-up.
void SIPCall::TakePickupRequest(SIPMessage* m) {
    // The Request-URI names the park orbit ("parkorbit7@...") or the park
    // extension ("parkextn201@...") the call is to be retrieved from.
    SIPRequestLine* line = m->GetReqLine();
    const GenericURI* uri = line != nullptr ? line->GetURI() : nullptr;
    SIPData u = uri != nullptr ? uri->addressOfRecord : SIPData();
    const int at = u.Find("@");
    const SIPData user = at != SIPData::npos ? u.SubString(0, at) : u;
    static const SIPData kNoExtensionId("00000000-0000-0000-0000-000000000000");
    const int orbit = user.Find("parkorbit");
    if (orbit != SIPData::npos) {
        // Skips the 9 characters of "parkorbit", so "parkorbit7" leaves "7". The extension is
        // emptied and its id set to the all-zero text, so an orbit and an extension are not both
        // given.
        parkOrbit = user.SubString(orbit + 9, SIPData::npos);
        parkExtension = UString("");
        parkExtensionId = UString(kNoExtensionId.c_str());
    } else {
        parkOrbit.Erase();
        const int extension = user.Find("parkextn");
        // Skips the 8 characters of "parkextn": "parkextn201" leaves "201", which serves as both
        // number and id below. A user with neither word leaves orbit, extension and id empty.
        const SIPData text = extension != SIPData::npos ? user.SubString(extension + 8, SIPData::npos) : SIPData();
        parkExtension = UString(text.c_str());
        parkExtensionId = UString(text.c_str());
    }
    pickupNumber = UString(m->fromUser.c_str());
    answerDisplay = UString(m->toUser.c_str());
    pickupName = m->from != nullptr ? UString(m->from->displayName.c_str()) : UString();
    callIndependent = true;
}

// Runs after TakeInvite, whose numbers, names and addresses it reads. It takes the media first,
// then raises either a pickup request or a set-up with a capability set. A zero rtpAddr means that
// the INVITE brought no media address.
void SIPCall::OnInvite(SIPCap* selected, unsigned long rtpAddr, unsigned short rtpPort, unsigned long rtcpAddr,
                       unsigned short rtcpPort) {
    if (client == nullptr)
        return;
    // Stands in when no codec was selected: payload type 8 with 30 ms packets.
    SIPCap alaw(8, 1, 30);
    const SIPCap* cap = selected != nullptr ? selected : &alaw;
    TakeMedia(cap, rtpAddr, rtpPort, rtcpAddr, rtcpPort);
    if (callIndependent)
        return RaisePickupRequest();
    // A caller that is not all digits is sent up with an empty number; the display name in
    // callingNameW still identifies it.
    if (!AllDigits(callingNumberA))
        callingNumberA[0] = '\0';
    // A called name that is no number reaches the record as a name.
    std::string called = CalledNumber();
    UString calledName;
    // "201" stays a number, while "sales" moves to calledName and leaves the number empty. "*21"
    // goes up as a name as well, because AllDigits accepts no "*" or "#".
    if (!AllDigits(called.c_str())) {
        calledName = UString(called.c_str());
        called.clear();
    }
    H323Message* setup = H323Message::Alloc(Q931Message::Setup);
    setup->BuildSetup(false, 1, BearerCapability::SpeechAlaw(), remoteSigAddr, remoteSigPort, localSigAddr,
                      localSigPort, conferenceGuid, H323Message::create, callGuid, callingNameW, callingNumberA, 0,
                      calledName, called.c_str(), nullptr);
    // Kept for the emulated channel: SendMSDAck builds its RTCP address from these, with the port
    // one higher.
    remoteMediaAddr = rtpAddr;
    remoteMediaPort = rtpPort;
    SIPStackServices::Trace(1, "SIPCall::OnInvite - mediaaddr %08lx, mediaport %u\r\n", rtpAddr,
                            static_cast<unsigned>(rtpPort));
    if (rtpAddr == 0) {
        SIPStackServices::Trace(1, "SIPCall::OnInvite - dummyMediaState 0, sending up dummy media\r\n");
        dummyMediaState = 1;
        const unsigned long local = sip != nullptr ? sip->localAddr : 0;
        auto caps = std::make_unique<MSCaps>();
        MSCapsGroup* group = caps->AddGroup();
        caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30), group);
        caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 30), group);
        group->forward = new MSA();
        group->forward->channel = 1;
        group->forward->rtcp.Set(local, kDummyRtcpPort);
        group->reverse = new MSA();
        group->reverse->channel = 65535;
        group->reverse->rtp.Set(local, kDummyRtpPort);
        group->reverse->rtcp.Set(local, kDummyRtcpPort);
        // The members take copies of the channel descriptions. Pause and Hold later send a copy of
        // forwardMsa with their channel close.
        forwardMsa = *group->forward;
        reverseMsa = *group->reverse;
        remoteCapsSet = std::move(caps);
    } else {
        // The group built here must have both a forward and a reverse channel, since both are
        // dereferenced below.
        remoteCapsSet = BuildMediaCaps(InviteMedia, cap);
        MSCapsGroup* group = remoteCapsSet->GetGroup(0);
        forwardMsa = *group->forward;
        reverseMsa = *group->reverse;
    }
    // The element has to be in the message before OnSetup reads it, and the diversion is likewise
    // raised ahead of the set-up it belongs to.
    AddEmptyFastStart(*setup);
    RaiseDiversion();
    // The record is lent the capability set, which stays owned by remoteCapsSet; the set-up
    // message is freed once this call returns.
    client->OnSetup(*setup, remoteCapsSet.get());
    setup->Free();
}

std::string SIPCall::CalledNumber() const {
    SIPData number(calledNumberA);
    SIPRemoteRegistration* trunk = trunkSet && sip != nullptr ? sip->TrunkRegistration(trunkGuid) : nullptr;
    SIPMessage* invite = dialog != nullptr ? dialog->initialRequest.get() : nullptr;
    SIPMsgHdr* called = invite != nullptr ? invite->GetMsgHdr(HDR_P_Called_Party_ID) : nullptr;
    // The P-Called-Party-ID header replaces the number from the To header, unless the call came
    // over a known trunk that is set to ignore it. A header without a usable user part leaves the
    // number alone.
    if (called != nullptr && (trunk == nullptr || !trunk->ignoreCalledPartyId)) {
        const SIPData user = UserOfUri(called->GetBody());
        if (!user.empty())
            number = user.SubString(0, static_cast<int>(kNumberWidth));
    }
    return WithoutEscapes(number);
}

void SIPCall::RaiseDiversion() {
    SIPMessage* invite = dialog != nullptr ? dialog->initialRequest.get() : nullptr;
    SIPMsgHdr* diversion = invite != nullptr ? invite->GetMsgHdr(HDR_Diversion) : nullptr;
    if (diversion == nullptr)
        return;
    const SIPData counterText = diversion->GetParamValue("counter");
    // A Diversion header without a counter stands for one diversion. After the limits below, "0"
    // gives 1 and "20" gives 15.
    long counter = counterText.empty() ? 1 : counterText.ConvertLong();
    // H.450.3 counts diversions from 1 to 15.
    if (counter < 1)
        counter = 1;
    if (counter > 15)
        counter = 15;
    SIPData reasonText = diversion->GetParamValue("reason");
    // Takes a quoted reason out of its quotes, because DiversionReasonOf compares bare words:
    // "no-answer" in quotes has its closing quote at position 10, so positions 1 to 9 remain and
    // the reason is 3.
    if (!reasonText.empty() && reasonText[0] == '"')
        reasonText = reasonText.SubString(1, reasonText.Find("\"", 1, 1));
    // A diverting user with characters that cannot be dialled, such as a name, is sent as an empty
    // number; the diversion itself is still reported.
    const SIPData divertedFrom = DialableOrEmpty(diversion->uri ? diversion->uri->user : SIPData());
    DivertingLegInformation2Arg argument(static_cast<int>(counter), DiversionReasonOf(reasonText),
                                         divertedFrom.c_str(), nullptr);
    SIPStackServices::Trace(1, "SIPCall::OnInvite diversion counter %ld reason %s from %s\n", counter,
                            reasonText.c_str(), divertedFrom.c_str());
    Invoke(APDU::DivertingLegInformation2, H450Service::EncodeArg(argument), 0);
}

void SIPCall::RaisePickupRequest() {
    // Cleared first, so the request is raised once for each INVITE noted as a pickup.
    callIndependent = false;
    const SIPData orbit = parkOrbit;
    // -1 stands for no position. The length limit of five digits is tested before the conversion,
    // so the value cannot overflow; "70000" passes the length but fails the range and is left out.
    long position = -1;
    // A park position is a number from 0 to 65535.
    if (!orbit.empty() && orbit.length() <= 5 && AllDigits(orbit.c_str()) && orbit.ConvertLong() <= 65535)
        position = orbit.ConvertLong();
    else if (!orbit.empty())
        SIPStackServices::Trace(1, "SIPCall::OnInvite park orbit %s is no position: left out\n", orbit.c_str());
    const SIPData picking = DialableOrEmpty(SIPData(static_cast<char*>(pickupNumber)));
    const SIPData extension = DialableOrEmpty(SIPData(static_cast<char*>(parkExtension)));
    PickrequArg argument(picking.c_str(), static_cast<wchar_t*>(pickupName), extension.c_str(),
                         static_cast<wchar_t*>(parkExtensionId), static_cast<int>(position));
    Invoke(APDU::Pickrequ, H450Service::EncodeArg(argument), 0);
    // The call-independent record carried the request only.
    H323Client* record = client;
    // Called through a local copy because the member client may be cleared during the call; the
    // next line tests the member to see whether a record still holds the call.
    record->OnCallDeleted();
    if (client == nullptr && dialog != nullptr && !dialog->finalResponse) {
        // No record holds the call any more: the far end hears that there
        // is no call to take over, and the dialog ends.
        SIPStackServices::Trace(1, "SIPCall::OnInvite pickup request taken by no record: refused\n");
        SendResponse(RC_481);
    }
}

// ---- The record's answers ------------------------------------------------------------------------------

void SIPCall::SetupAck() {}

// Nothing goes to the far end for this; the first answer made from the record's side is that of
// Alerting, Progress or Connect.
void SIPCall::Proceeding(MSCaps*, int, int) {}

void SIPCall::TakeAnswerCaps(MSCaps* caps) {
    MSCapsGroup* group = caps != nullptr ? caps->GetGroup(0) : nullptr;
    if (group == nullptr)
        return;
    // From here the media count as answered: a later Progress returns at once, and
    // OpenLogicalChannelAck no longer treats its acknowledgement as the answer to the INVITE.
    mediaStarted = true;
    // The packet time noted so far is read before SetLocalCaps replaces the list, then put on
    // every new entry. With none noted, the entries keep their own.
    const int noted = localCaps.FirstObject() != nullptr ? static_cast<SIPCap*>(localCaps.FirstObject())->ptime : 0;
    SetLocalCaps(group);
    if (noted != 0) {
        OSListIterator it(&localCaps);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            static_cast<SIPCap*>(o)->ptime = noted;
    }
    // The codec of the forward channel decides the payload type; one without a payload type leaves
    // the old value. Without a forward channel the first local capability decides.
    if (group->forward != nullptr) {
        SIPCap chosen(&group->forward->cap);
        if (chosen.payloadType != kNoPayload)
            localPayloadType = chosen.payloadType;
    } else if (auto* first = static_cast<SIPCap*>(localCaps.FirstObject())) {
        localPayloadType = first->payloadType;
    }
    remotePayloadType = localPayloadType;
}

// Brings the registration's ports and NAT address into the dialog's agent. It must run before
// ContactLine, which writes the agent's sentBy into the Contact. Without a registration or an
// agent nothing changes.
void SIPCall::TakeRegistration(const char* who) {
    SIPRemoteRegistration* r = Registration();
    SIPProxyServer* agent = dialog != nullptr ? dialog->proxyServer : nullptr;
    if (r == nullptr || agent == nullptr)
        return;
    // A zero port means that none is set, so the agent keeps the one it has.
    if (r->localPort != 0)
        agent->localPort = r->localPort;
    if (r->registrarPort != 0)
        agent->destPort = r->registrarPort;
    natMode = static_cast<DbSystem::NATMode>(r->natMode);
    if (r->natMode == SIPRemoteRegistration::NATNone)
        return;
    // With STUN the mapped address and port are used, in the other NAT modes those set in the
    // registration. They replace the agent's own address text and sentBy, so later messages show
    // the outside address.
    const bool stun = r->natMode == SIPRemoteRegistration::NATSTUN;
    natAddr = stun ? r->mappedAddr : r->natAddr;
    natPort = SIPData(static_cast<int>(stun ? r->mappedPort : r->natPort));
    SIPStackServices::Trace(1, "%s NATTING addr %s port %s\n", who, natAddr.c_str(), natPort.c_str());
    agent->localAddrText = natAddr;
    agent->sentBy = natAddr + ":" + natPort;
}

SIPData SIPCall::ContactLine(SIPTransportType transport) const {
    SIPData user = callingNumber;
    if (user.empty())
        if (SIPRemoteRegistration* r = Registration())
            user = r->user;
    SIPProxyServer* agent = dialog != nullptr ? dialog->proxyServer : nullptr;
    const SIPData at = agent != nullptr ? agent->sentBy : sip != nullptr ? sip->sentBy : SIPData();
    // Gives, for example, "<sip:201@host:5060;transport=udp>". With no user the "@" is left out
    // too, and any transport other than TCP is written as udp.
    return SIPData("<sip:") + (user.empty() ? SIPData() : user + "@") + at +
           (transport == SIP_TCP ? ";transport=tcp>" : ";transport=udp>");
}

// The callers have checked dialog and initialRequest, and have set dialog->toTag, before they come
// here.
std::unique_ptr<SIPMessage> SIPCall::FormInviteResponse(SIPResponseCode code, OSIndirectList* headers,
                                                        const SIPData& sdp) {
    SIPMessage* invite = dialog->initialRequest.get();
    std::unique_ptr<SIPMessage> response(SIPStackServices::FormResponseMessage(code, SIPData(), headers));
    if (!sdp.empty())
        response->AttachBody(sdp);
    // The far end matches a response to its INVITE by these values, so they are copied unchanged;
    // only the To tag is ours.
    response->methodText = invite->methodText;
    response->callId = invite->callId;
    response->fromTag = invite->fromTag;
    response->toTag = dialog->toTag;
    response->branch = invite->branch;
    response->sentBy = invite->sentBy;
    response->cseqNumber = invite->cseqNumber;
    response->cseqNumberText = invite->cseqNumberText;
    // The response goes to the INVITE's send address when one is set, else back to where the
    // INVITE was received from.
    if (!invite->sendAddress.empty())
        response->SetSendInfo(invite->sendAddress, invite->sendPort, invite->sendTransport);
    else
        response->SetSendInfo(invite->receiveAddress, invite->receivePort, invite->receiveTransport);
    return response;
}

void SIPCall::CopyInviteHeaders(OSIndirectList* headers) const {
    SIPMessage* invite = dialog->initialRequest.get();
    OSListIterator it(&invite->headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        // These are the headers a response must repeat from its request. They are copied in the
        // order of the INVITE, which matters where there are several Via or Record-Route lines.
        if (h->kind != HDR_Via && h->kind != HDR_Record_Route && h->kind != HDR_From && h->kind != HDR_Call_ID &&
            h->kind != HDR_CSeq && h->kind != HDR_To)
            continue;
        SIPMsgHdr* copy = h->Duplicate();
        if (copy == nullptr)
            continue;
        if (h->kind == HDR_To) {
            // Any tag already there goes first, so that To carries just the dialog's tag. That tag
            // must therefore be set before this method runs.
            copy->RemoveParam(SIPData("tag"));
            copy->AddParam("tag", dialog->toTag);
        }
        headers->Append(copy);
    }
}

void SIPCall::HandToAgent(std::unique_ptr<SIPMessage> response) {
    SIPProxyServer* agent = dialog->proxyServer;
    // With no current transaction there is nothing to answer on, and the response is freed on
    // return.
    SIPTransaction* st = agent != nullptr ? agent->GetTransaction(agent->GetCurrST(), "CURRST") : nullptr;
    if (st == nullptr)
        return;
    st->ReceiveFromTU(response.release());
}

// Group 0 is audio, group 1 video and group 2 data. Alerting leaves video out and Connect includes
// it.
void SIPCall::TakeAnswerMedia(MSCaps* caps, bool withVideo) {
    MSCapsGroup* audio = caps != nullptr ? caps->GetGroup(0) : nullptr;
    if (audio == nullptr)
        return;
    // An answer has no media line the offer did not have.
    MSCapsGroup* video = withVideo ? caps->GetGroup(1) : nullptr;
    if (video != nullptr && (remoteVideoDesc != nullptr || localVideoDesc != nullptr)) {
        if (video->forward == nullptr) {
            // Video refused: the far end's line comes back with port 0.
            if (remoteVideoDesc != nullptr) {
                localVideoDesc = std::move(remoteVideoDesc);
                localVideoDesc->port = 0;
            }
        } else {
            char text[INET_ADDRSTRLEN] = {};
            SIPStackServices::Trace(1, "SIPCall::Connect srcaddr %s videoport %d", video->forward->rtp.AddressStr(text),
                                    static_cast<int>(video->forward->rtp.Port()));
            GenerateOutRTPAVPVideo(video, video->forward->rtp.Port());
        }
    }
    MSCapsGroup* data = caps->GetGroup(2);
    // Data is answered only when a V.150 capability is known on one side; without a forward
    // channel its port is 0.
    if (data != nullptr && (remoteV150Cap != nullptr || localV150Cap != nullptr))
        GenerateOutUDPSPRT(audio, data, data->forward != nullptr ? data->forward->rtp.Port() : 0);
}

void SIPCall::Alerting(MSCaps* caps, int, int) {
    int ptime = 30;
    if (MSCapsGroup* group = caps != nullptr ? caps->GetGroup(0) : nullptr) {
        TakeAnswerCaps(caps);
        TakeAnswerMedia(caps, false);
        // Only a forward channel gives an address to offer, so without one mediaKnown is left as
        // it was.
        if (group->forward != nullptr) {
            char text[INET_ADDRSTRLEN] = {};
            mediaAddr = SIPData(group->forward->rtp.AddressStr(text));
            mediaPort = SIPData(static_cast<int>(group->forward->rtp.Port()));
            SIPCap chosen(&group->forward->cap);
            ptime = chosen.ptime != 0 ? chosen.ptime : 30;
            mediaKnown = true;
        }
    }
    if (dialog == nullptr || dialog->proxyServer == nullptr || dialog->initialRequest == nullptr)
        return;
    TakeRegistration("SIPCall::Alerting");
    // A referred call sends no ringing from here; it makes its Invoke and stops before
    // SendProvisional.
    if (referred) {
        identifyInvoked = true;
        Invoke(7, nullptr, 2);
        return;
    }
    SIPRemoteRegistration* r = Registration();
    // The noProgressOption only keeps the SDP out here, and the 180 still goes. In Progress the
    // same option stops the whole response.
    SendProvisional(RC_180, ptime, r == nullptr || !r->noProgressOption);
}

void SIPCall::SendProvisional(SIPResponseCode withSdp, int ptime, bool sdpAllowed) {
    // The tag is made once and kept in the dialog, so the provisional responses and the 200 OK
    // name the same dialog to the far end.
    if (dialog->toTag.empty())
        dialog->toTag = SIPStackServices::Tag();
    OSIndirectList headers(0);
    CopyInviteHeaders(&headers);
    headers.Append(new SIPMsgHdr(SIPData("User-Agent"), SIPStackServices::GetUserAgent(), HDR_User_Agent));
    SIPMessage* invite = dialog->initialRequest.get();
    headers.Append(new SIPMsgHdr(SIPData("Contact"), ContactLine(invite->receiveTransport), HDR_Contact));
    headers.Append(new SIPMsgHdr(SIPData("Allow"), SIPStackServices::GetAllow(), HDR_Allow));
    SIPData sdp;
    if (mediaKnown && mediaAddr != "0.0.0.0" && sdpAllowed) {
        // The packet time of the first local capability goes before the caller's ptime, which
        // serves only when the list is empty.
        auto* first = static_cast<SIPCap*>(localCaps.FirstObject());
        SIPMessageTemplate composer(SIP_RESPONSE, invite->receiveTransport);
        if (composer.FormSDPMsgBody(dialog, nullptr, &localCaps, first != nullptr ? first->ptime : ptime, false))
            sdp = composer.body;
    }
    if (!sdp.empty()) {
        headers.Append(new SIPMsgHdr(SIPData("Content-Type"), SIPData("application/sdp"), HDR_Content_Type));
        headers.Append(new SIPMsgHdr("Content-Length", sdp.length(), HDR_Content_Length));
    } else {
        headers.Append(new SIPMsgHdr("Content-Length", 0, HDR_Content_Length));
    }
    // Without SDP the response falls back to 180, even when the caller asked for 183.
    HandToAgent(FormInviteResponse(sdp.empty() ? RC_180 : withSdp, &headers, sdp));
}

void SIPCall::Progress(int, int, H323Reason, MSCaps* caps, char*) {
    // Once the media are answered, further progress adds nothing. TakeAnswerCaps below sets this
    // flag itself, so a second Progress with capabilities stops here.
    if (mediaStarted)
        return;
    int ptime = 30;
    if (MSCapsGroup* group = caps != nullptr ? caps->GetGroup(0) : nullptr) {
        TakeAnswerCaps(caps);
        if (MSCapsGroup* data = caps->GetGroup(2))
            GenerateOutUDPSPRT(group, data, data->forward != nullptr ? data->forward->rtp.Port() : 0);
        if (group->forward != nullptr) {
            char text[INET_ADDRSTRLEN] = {};
            mediaAddr = SIPData(group->forward->rtp.AddressStr(text));
            mediaPort = SIPData(static_cast<int>(group->forward->rtp.Port()));
            SIPCap chosen(&group->forward->cap);
            ptime = chosen.ptime != 0 ? chosen.ptime : 30;
            mediaKnown = true;
        }
    }
    if (dialog == nullptr || dialog->proxyServer == nullptr || dialog->initialRequest == nullptr)
        return;
    TakeRegistration("SIPCall::Progress");
    SIPStackServices::Trace(1, "SIPCall::Progress - noProgress %d", 0);
    SIPRemoteRegistration* r = Registration();
    if (r != nullptr && r->noProgressOption)
        return;
    if (referred) {
        identifyInvoked = true;
        Invoke(7, nullptr, 2);
        return;
    }
    // 183 Session Progress with our SDP once our media are known, else
    // 180 Ringing; our own Contact and User-Agent, never the caller's.
    SendProvisional(RC_183, ptime, true);
}

void SIPCall::Connect(const wchar_t*, MSCaps* caps, const wchar_t*) {
    SIPStackServices::Trace(1, "SIPCall::Connect");
    MSCapsGroup* group = caps != nullptr ? caps->GetGroup(0) : nullptr;
    if (group == nullptr) {
        // The answer to an INVITE without SDP: the 200 OK makes the offer.
        mediaStarted = true;
        if (referred)
            return;
        SIPStackServices::Trace(1, "SIPCall::Connect - sending dummy 200 OK");
        localPayloadType = remotePayloadType = 8;
        remoteMediaAddr = sip != nullptr ? sip->localAddr : 0;
        remoteMediaPort = kDummyRtpPort;
        MSA offer;
        offer.cap = MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30);
        offer.rtp.Set(remoteMediaAddr, kDummyRtpPort);
        offer.rtcp.Set(remoteMediaAddr, kDummyRtcpPort);
        Send200OK(&offer);
        return;
    }
    TakeAnswerCaps(caps);
    TakeAnswerMedia(caps, true);
    // Without a forward channel there is no media address to answer with, so no 200 OK is sent
    // from here.
    if (!referred && group->forward != nullptr) {
        mediaKnown = true;
        Send200OK(group->forward);
    }
}

// Reached from Connect and, for a call not yet answered, from OpenLogicalChannelAck. It answers
// with the single codec of msa, and does nothing when the dialog, its agent or the INVITE is gone.
void SIPCall::Send200OK(MSA* msa) {
    if (dialog == nullptr || dialog->proxyServer == nullptr || dialog->initialRequest == nullptr || msa == nullptr)
        return;
    TakeRegistration("SIPCall::Connect");
    SIPCap answer(&msa->cap);
    if (answer.ptime == 0)
        answer.ptime = 30;
    localPayloadType = remotePayloadType = answer.payloadType;
    char text[INET_ADDRSTRLEN] = {};
    mediaAddr = SIPData(msa->rtp.AddressStr(text));
    mediaPort = SIPData(static_cast<int>(msa->rtp.Port()));
    if (dialog->toTag.empty())
        dialog->toTag = SIPStackServices::Tag();
    SIPMessage* invite = dialog->initialRequest.get();
    OSIndirectList headers(0);
    CopyInviteHeaders(&headers);
    headers.Append(new SIPMsgHdr(SIPData("Allow"), SIPStackServices::GetAllow(), HDR_Allow));
    headers.Append(new SIPMsgHdr(SIPData("Supported"), SIPStackServices::GetSupported(), HDR_Supported));
    headers.Append(new SIPMsgHdr(SIPData("User-Agent"), SIPStackServices::GetUserAgent(), HDR_User_Agent));
    // -1 means that no session timer is in use. Any refresher other than "uas" is written as
    // "uac".
    if (dialog->sessionSecs != -1) {
        const SIPData refresher = dialog->refresher == "uas" ? SIPData("uas") : SIPData("uac");
        headers.Append(new SIPMsgHdr(SIPData("Session-Expires"),
                                     SIPData(static_cast<int>(dialog->sessionSecs)) + ";refresher=" + refresher,
                                     HDR_Session_Expires));
        // Require names the timer only when the INVITE itself did, since a caller that does not
        // know the extension could not accept the answer.
        if (WantsTimer(invite))
            headers.Append(new SIPMsgHdr(SIPData("Require"), SIPData("timer"), HDR_Require));
    }
    headers.Append(new SIPMsgHdr(SIPData("Contact"), ContactLine(invite->receiveTransport), HDR_Contact));
    OSIndirectList one(0);
    one.Append(&answer);
    SIPData sdp;
    SIPMessageTemplate composer(SIP_RESPONSE, invite->receiveTransport);
    if (composer.FormSDPMsgBody(dialog, nullptr, &one, answer.ptime, false))
        sdp = composer.body;
    // The answer is a local object, so it is taken off the list before either of them goes out of
    // scope.
    one.Remove(&answer);
    if (!sdp.empty()) {
        headers.Append(new SIPMsgHdr(SIPData("Content-Type"), SIPData("application/sdp"), HDR_Content_Type));
        headers.Append(new SIPMsgHdr("Content-Length", sdp.length(), HDR_Content_Length));
    } else {
        headers.Append(new SIPMsgHdr("Content-Length", 0, HDR_Content_Length));
    }
    std::unique_ptr<SIPMessage> response = FormInviteResponse(RC_200, &headers, sdp);
    // The dialog's media address is read back from the SDP actually attached, so it matches what
    // the far end is told.
    if (SIPMsgBody* body = response->GetBody())
        if (SIPMBMediaDesc* audio = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio"))
            dialog->localMediaAddress = audio->remAddrText;
    dialog->finalResponse = true;
    if (dialog->sessionSecs != -1)
        dialog->StartSessionTimer();
    // The dialog gets its own copy for sending again until the ACK. This must come before
    // HandToAgent, which gives the original away.
    dialog->Store2xx(response->Duplicate());
    HandToAgent(std::move(response));
}
