// The outgoing SIP call: where its requests go, its set-up with the INVITE
// and its offer, the INVITEs formed later from the dialog's state, and the
// digits dialled into an INVITE under way. Every text taken from the
// record, the directory or a registration loses its CR and LF before it is
// written into a request; the composer quotes display names.

#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"

#include <cstdio>
#include <cstdlib>

namespace {

// text without CR and LF (and NUL, which would end it early).
SIPData Clean(const SIPData& text) {
    SIPData out;
    for (char c : text.View())
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

// A null pointer yields an empty text, so Setup and Signal can hand on number texts without
// testing them first; an absent number and an empty one then look the same to the code that
// follows.
SIPData Clean(const char* text) { return text != nullptr ? Clean(SIPData(text)) : SIPData(); }

// The cleaning runs on the converted bytes, after the wide text has become a UString. The local
// object holds those bytes while Clean copies them, so the result does not depend on it
// afterwards.
SIPData Utf8(const wchar_t* text) {
    if (text == nullptr || *text == 0)
        return SIPData();
    UString converted(text);
    return Clean(static_cast<char*>(converted));
}

// An empty text counts as all decimal, so the caller has to test for emptiness first, as Setup
// does with the remote extension. "201" passes, while "+201" and "20 1" do not.
bool AllDecimal(const SIPData& text) {
    for (char c : text.View())
        if (c < '0' || c > '9')
            return false;
    return true;
}

SIPData Dotted(const SockAddr& address) {
    char text[16];
    SockAddr copy(address);
    return SIPData(copy.AddressStr(text));
}

// The packet time a capability asks for.
int PtimeOf(const MSCap& cap) {
    // For G.711 the frames figure is itself the packet time, so 20 stays 20. For G.722 and G.729 a
    // frame stands for 10, so 2 frames give 20. Other codecs fall through to 30, the value Setup
    // also starts from.
    if (cap.codec == MSCap::kG711Alaw64k || cap.codec == MSCap::kG711Ulaw64k)
        return cap.frames;
    if (cap.codec == MSCap::kG722_64k || cap.codec == MSCap::kG729AnnexA)
        return cap.frames * 10;
    return 30;
}

// The filter for the audio group handed to Setup: a capability with another codec is skipped there
// and does not reach the SDP offer.
bool Offered(int codec) {
    return codec == MSCap::kG711Alaw64k || codec == MSCap::kG711Ulaw64k || codec == MSCap::kG722_64k ||
           codec == MSCap::kG729AnnexA;
}

// Zero stands for "no usable port" and covers text that is not a number, negative values and
// values above 65535: "5060" gives 5060, "70000" gives 0. The range test comes before the cast,
// which would otherwise wrap 70000 to 4464.
uint16_t PortOf(const SIPData& text) {
    long value = std::atol(text.c_str());
    return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// A trunk's From or identity template: the part before its last space is
// the display name, the part after the user and host; in each the first
// "%c", "%u" or "%s" becomes the digest user, the calling name or number.
struct Expanded {
    // Tells a template that produced something from one that was absent, since an empty display
    // name alone is a valid result. Setup falls back to the trunk's digest user or number only
    // when this is false.
    bool given = false;
    SIPData display;
    SIPData userHost;
};

// Only the first percent sign is looked at, and the inserted value is not scanned again, so a name
// containing "%s" stays as it is. "0%s" with number 201 becomes "0201". An unknown letter is
// dropped together with its percent sign.
SIPData ExpandPart(const SIPData& part, const SIPData& authUser, const SIPData& name, const SIPData& number) {
    int percent = part.Find("%");
    if (percent == SIPData::npos)
        return part;
    SIPData out = part.SubString(0, percent);
    char kind = percent + 1 < part.length() ? part[percent + 1] : '\0';
    if (kind == 'c')
        out += authUser;
    else if (kind == 'u')
        out += name;
    else if (kind == 's')
        out += number;
    // Clamped for a percent sign at the very end: in "ab%" the length is 3 and the sign is at 2,
    // so 2 + 2 would point past the text; rest becomes 3 and the tail is empty.
    int rest = percent + 2 <= part.length() ? percent + 2 : part.length();
    return out + part.SubString(rest, SIPData::npos);
}

// The split is made before the placeholders are filled, so spaces in a calling name cannot move
// it. "Front Desk %s@pbx" with number 201 gives the display name "Front Desk" and the user and
// host "201@pbx". A template without a space is all user and host; one that is empty or ends in a
// space counts as not given.
Expanded ExpandTemplate(const SIPData& text, const SIPData& authUser, const SIPData& name, const SIPData& number) {
    Expanded e;
    if (text.empty())
        return e;
    int space = text.Find_last_of(SIPData(" "));
    SIPData before = space == SIPData::npos ? SIPData() : text.SubString(0, space);
    SIPData after = space == SIPData::npos ? text : text.SubString(space + 1, SIPData::npos);
    if (after.empty())
        return e;
    e.given = true;
    // Cleaned after the expansion, so that the inserted name, number and digest user are covered
    // as well as the template's own text.
    e.display = Clean(ExpandPart(before, authUser, name, number));
    e.userHost = Clean(ExpandPart(after, authUser, name, number));
    return e;
}

}  // namespace

// The trunk outranks the phone when both are set. The lookup is repeated on each call and may find
// nothing, so callers must be ready for null, which also means that the call runs without a
// registration or without a stack.
SIPRemoteRegistration* SIPCall::Registration() const {
    if (sip == nullptr)
        return nullptr;
    if (trunkSet)
        return sip->GetRemoteRegistration(SIP_TRUNK, trunkGuid, UString(""));
    if (phoneSet)
        return sip->GetRemoteRegistration(SIP_PHONE, nullptr, phoneName);
    return nullptr;
}

// Fixes remoteHost and remotePort, from which Setup builds the Request-URI and picks the
// destination port, so it has to run before Setup. Where a registration is found its address and
// port win, and the address passed in is then used only for the trace.
bool SIPCall::StartSession(SockAddr remote) {
    if (SIPRemoteRegistration* r = Registration()) {
        remotePort = SIPData(static_cast<int>(r->registrarPort));
        remoteHost = Clean(!r->registrarAddr.empty() ? r->registrarAddr : r->moduleAddr);
        // A module address may name a subnet.
        int slash = remoteHost.Find("/");
        if (slash != SIPData::npos)
            remoteHost = remoteHost.SubString(0, slash);
    } else {
        remoteHost = Dotted(remote);
        remotePort = SIPData(static_cast<int>(remote.Port()));
    }
    SIPStackServices::Trace(3, "SIPCall::StartSession %s\n", Dotted(remote).c_str());
    return true;
}

// Works in stages that depend on each other: pick number and registration, rebuild the capability
// list, fix ports and NAT, derive the media address, then the URIs, and last write the INVITE.
// With a registration in play the INVITE is sent at once; for a phone, or with no number, it is
// only stored as the dialog's initial request and Signal forms the one that is sent.
void SIPCall::Setup(const wchar_t* callingNameW, const char* callingNumberText, int presentation,
                    const wchar_t* calledNameW, const char* calledNumberText, MSCaps* offer,
                    const wchar_t* remoteExtW) {
    if (referred)
        return;
    // Such a call is connected instead of dialled, and Setup's arguments are not used. The flag is
    // cleared before Connect, so a later Setup takes the ordinary path unless the flag is set
    // again.
    if (callIndependent) {
        callIndependent = false;
        Connect(static_cast<wchar_t*>(answerDisplay), remoteCapsSet.get(), static_cast<wchar_t*>(answerDisplay));
        return;
    }
    // Privacy is only switched on here; another presentation value leaves an earlier setting in
    // place. AddIdentityLines acts on it.
    if (presentation == 1)
        privacy = true;
    const SIPData calledNumberGiven = Clean(calledNumberText);
    const SIPData remoteExtGiven = Utf8(remoteExtW);
    const bool noNumber = calledNumberGiven.empty() && remoteExtGiven.empty();
    // Emptied first because the code further down reads an empty destUser as "no decimal extension
    // was given" and then builds the number from the trunk prefix and the called number.
    destUser.Erase();
    if (!remoteExtGiven.empty()) {
        remoteExt = remoteExtGiven;
        // A decimal extension such as "201" is dialled in place of the called number. Another
        // text, such as "desk", is kept in remoteExt but leaves destUser empty, so the called
        // number is used.
        if (AllDecimal(remoteExt))
            destUser = remoteExt;
    }
    const SIPData target = !destUser.empty() ? destUser : calledNumberGiven;
    // Decides more than the lookup below: it also selects how the port and media address are set,
    // and whether the finished INVITE is sent here or kept for Signal.
    const bool skipRegistration = phoneSet || noNumber;
    SIPTransportType transport = sip != nullptr ? sip->defaultTransport : SIP_UDP;

    // Stands ahead of the first use of sip that is not guarded. The client gets a RELEASE, so it
    // is not left waiting for a call that cannot start.
    if (sip == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::Setup without a SIP stack: released\n");
        if (client != nullptr)
            client->QueueMessage(ClientMessage::RELEASE, H323Message::Alloc(Q931Message::NoType));
        return;
    }

    SIPRemoteRegistration* trunk = nullptr;
    SIPRegisteredParty party;
    bool local = false;
    if (!skipRegistration) {
        if (trunkSet) {
            // A value of -1 keeps the Diversion line out of the INVITE; FormInvite does the same
            // for trunk calls.
            diversionReason = -1;
            trunk = sip->GetRemoteRegistration(SIP_TRUNK, trunkGuid, UString(""));
            if (trunk != nullptr) {
                int in = static_cast<int>(trunk->inCalls.size());
                int out = static_cast<int>(trunk->outCalls.size());
                // Calls in both directions share the one capacity. With capacity 4, two incoming
                // and one outgoing make 3, so this call is admitted and becomes the fourth; the
                // next one finds 4 and is released. The trace prints out + 1 because out was read
                // before the call was added.
                if (out + in < trunk->capacity) {
                    trunk->outCalls.push_back(this);
                    SIPStackServices::Trace(1, "SIPCall::Setup Current Capacity %s capacity %d incalls %d outcalls %d",
                                            trunk->moduleAddr.c_str(), trunk->capacity, in, out + 1);
                } else {
                    SIPStackServices::Trace(1, "SIPCall::Setup Capacity Exceeded %s capacity %d incalls %d outcalls %d",
                                            trunk->moduleAddr.c_str(), trunk->capacity, in, out);
                    if (client != nullptr)
                        client->QueueMessage(ClientMessage::RELEASE,
                                             H323Message::Alloc(Q931Message::NoType));
                    return;
                }
            }
        } else if (sip->registrarLookup) {
            // The second lookup, for the host without a user, runs only if the first finds
            // nothing. When local is true, party supplies the port, the transport and, if it has
            // one, the contact for the URIs below.
            local = sip->registrarLookup(remoteHost, target, &party) || sip->registrarLookup(remoteHost, SIPData(), &party);
        }
    }

    // A message-waiting indication is sent, and is the whole "call".
    if (!mwiUser.IsEmpty()) {
        SIPStackServices::Trace(1, "SIPCall::Setup - mwi for %s, sending NOTIFY", static_cast<char*>(mwiUser));
        // Under the call's own registration (a trunk, else the phone's).
        SendUnsolicitedNotify(callingNameW, callingNumberText, calledNameW, calledNumberText, offer, remoteExtW,
                              trunk != nullptr ? trunk : Registration(), local ? &party : nullptr);
        // No INVITE follows, so the client is told at once that the call is connected. The return
        // comes before the capability list and the dialog are touched.
        if (client != nullptr) {
            H323Message* connect = H323Message::Alloc(Q931Message::Connect);
            connect->BuildConnect(false, 1, callGuid, conferenceGuid, connectDisplay);
            client->QueueMessage(ClientMessage::CONNECT, connect);
        }
        return;
    }

    // The offer.
    int remembered = 0;
    // The packet time has to be read before the flush below empties the list; it is then put on
    // each entry built from the new offer.
    if (auto* first = static_cast<SIPCap*>(localCaps.FirstObject()))
        remembered = first->ptime;
    FlushTheCaps(&localCaps);
    MSCapsGroup* audio = offer != nullptr ? offer->GetGroup(0) : nullptr;
    // Without an offer the call proposes both G.711 laws, under their RTP payload types 8 and 0,
    // at 30. An offer that has no audio group takes neither branch and leaves the list empty.
    if (offer == nullptr) {
        localCaps.Append(new SIPCap(8, MSCap::kG711Alaw64k, 30));
        localCaps.Append(new SIPCap(0, MSCap::kG711Ulaw64k, 30));
    } else if (audio != nullptr) {
        for (int i = 0; i < audio->Count(); i++) {
            const MSCap* cap = audio->GetCap(i);
            if (!Offered(cap->codec))
                continue;
            auto* entry = new SIPCap(cap);
            if (remembered != 0)
                entry->ptime = remembered;
            localCaps.Append(entry);
        }
    }

    // The user agent and the dialog.
    if (dialog == nullptr) {
        // The agent gets this call, and dialog is dereferenced right after the block without a
        // test, so the constructor has to have set it. Being in the stack's list also lets
        // TransferTarget and CallOfIdentity find the call.
        auto* made = new SIPProxyServer(sip, this);
        sip->proxyServers.Append(made);
    }
    SIPProxyServer* agent = dialog->proxyServer;
    SIPStackServices::Trace(1, "SIPCall::Setup from %s (%ls) to %s (%ls) remext %ls", Clean(callingNumberText).c_str(),
                            callingNameW != nullptr ? callingNameW : L"", calledNumberGiven.c_str(),
                            calledNameW != nullptr ? calledNameW : L"", remoteExtW != nullptr ? remoteExtW : L"");
    callingNumber = Clean(callingNumberText);

    // Ports, NAT and transport.
    if (skipRegistration) {
        agent->destPort = PortOf(remotePort);
    } else if (trunk != nullptr) {
        // A zero port in the trunk's registration means "not set" and leaves the agent's own port
        // as it was.
        if (trunk->registrarPort != 0)
            agent->destPort = trunk->registrarPort;
        if (trunk->localPort != 0)
            agent->localPort = trunk->localPort;
        natMode = static_cast<DbSystem::NATMode>(trunk->natMode);
        // The outside address replaces the agent's local one before the media address, Via,
        // Contact and SDP are derived from it; set later, those would still carry the inside
        // address. With STUN it is the mapped address and port, otherwise the configured pair.
        if (natMode != DbSystem::NATNone) {
            bool stun = trunk->natMode == SIPRemoteRegistration::NATSTUN;
            natAddr = Clean(stun ? trunk->mappedAddr : trunk->natAddr);
            natPort = SIPData(static_cast<int>(stun ? trunk->mappedPort : trunk->natPort));
            SIPStackServices::Trace(1, "SIPCall::Setup NATTING addr %s port %s\n", natAddr.c_str(), natPort.c_str());
            agent->localAddrText = natAddr;
            // Later requests of this dialog take their Via and Contact host from sentBy, so it
            // must hold address and port together.
            agent->sentBy = natAddr + ":" + natPort;
        }
        transport = trunk->transport;
    } else if (local) {
        agent->destPort = PortOf(party.viaPort);
        transport = party.viaTransport;
    } else if (PortOf(remotePort) != 0) {
        // Straight to the address the session was started with, on its
        // own port rather than ours.
        agent->destPort = PortOf(remotePort);
    }

    // Media.
    const SIPData destPortText(static_cast<int>(agent->destPort));
    const SIPData localPortText(static_cast<int>(agent->localPort));
    mediaAddr = agent->localAddrText;
    holdAddr = "0.0.0.0";
    // "0" marks the media port as unknown until one of the two branches below replaces it.
    mediaPort = "0";
    int ptime = 30;
    // A multicast forward channel is what makes the call an intercom call: that flag adds the URI
    // parameter and the auto-answer lines. The port comes from the forward channel, while the
    // address is the reverse channel's if there is one and the multicast address otherwise.
    if (audio != nullptr && audio->forward != nullptr && audio->forward->rtp.IsMulticast()) {
        if (!skipRegistration) {
            multicastAddr = Dotted(audio->forward->rtp);
            mediaAddr = audio->reverse != nullptr ? Dotted(audio->reverse->rtp) : multicastAddr;
        }
        mediaPort = SIPData(static_cast<int>(audio->forward->rtp.Port()));
        ptime = PtimeOf(audio->forward->cap);
        mediaKnown = true;
        intercom = true;
        SIPStackServices::Trace(1, "SIPCall::Setup srcaddr %s srcport %s", Dotted(audio->forward->rtp).c_str(),
                                mediaPort.c_str());
    } else if (audio != nullptr && audio->reverse != nullptr) {
        // When registration is skipped, the agent's local address stays as the media address and
        // only the port and packet time are taken from the channel.
        if (!skipRegistration)
            mediaAddr = Dotted(audio->reverse->rtp);
        mediaPort = SIPData(static_cast<int>(audio->reverse->rtp.Port()));
        ptime = PtimeOf(audio->reverse->cap);
        mediaKnown = true;
        SIPStackServices::Trace(1, "SIPCall::Setup srcaddr %s srcport %s", Dotted(audio->reverse->rtp).c_str(),
                                mediaPort.c_str());
    }

    calledName = Utf8(calledNameW);
    // The dial prefix goes in front of the called number only: prefix "0" and number "4930" give
    // "04930". A decimal remote extension is dialled as it is.
    if (destUser.empty()) {
        if (trunk != nullptr && !trunk->dialPrefix.empty())
            destUser = Clean(trunk->dialPrefix);
        destUser += calledNumberGiven;
    }
    callingName = Utf8(callingNameW);
    // Nothing listens on the placeholder: it only keeps the offer well
    // formed while the media port is unknown.
    if (mediaPort == "0")
        mediaPort = "5556";
    // Keeps the user part of the From and Contact URIs from being empty when the caller has no
    // number.
    if (callingNumber.empty())
        callingNumber = trunk != nullptr && !trunk->user.empty() ? Clean(trunk->user) : SIPData("000");

    if (outgoing) {
        if (local && party.hasContact)
            requestUri = Clean(party.contactUri);
        else
            requestUri = SIPData("sip:") + destUser + "@" + remoteHost + ":" + destPortText;
        if (intercom)
            requestUri += ";intercom=true";
    }

    SIPData fromURI;
    // The names fromUri and fromURI differ only in case. The member fromUri has no scheme and no
    // parameters, because AddIdentityLines and FormInvite put "sip:" in front of it; the local
    // fromURI is the complete text for this INVITE's From line.
    if (trunk == nullptr) {
        fromUri = callingNumber + "@" + agent->localAddrText;
        fromURI = SIPData("sip:") + fromUri + ";user=phone";
        fromDisplay = callingName;
    } else {
        fromUri = callingNumber + "@" + remoteHost;
        const SIPData authUser = Clean(trunk->authUser);
        const SIPData authDomain = Clean(trunk->authDomain);
        Expanded from = ExpandTemplate(trunk->fromTemplate, authUser, callingName, callingNumber);
        if (from.given) {
            fromURI = SIPData("sip:") + from.userHost + ";user=phone";
            fromDisplay = from.display;
        } else {
            // User and domain are joined with nothing between them, so the "@" has to come from
            // one of the two settings. Without a domain the remote host is used, and without a
            // digest user the calling number.
            SIPData user = authUser.empty()     ? callingNumber + "@" + remoteHost
                           : authDomain.empty() ? authUser + "@" + remoteHost
                                                : authUser + authDomain;
            fromURI = SIPData("sip:") + user + ";user=phone";
            fromDisplay = callingNumber;
        }
        // Erased so that the value of an earlier set-up cannot survive. The choices below are
        // tried in order: template, digest user at the registrar, digest user with its own domain,
        // trunk display name. If none applies it stays empty and AddIdentityLines uses the call's
        // own From identity.
        assertedUri.Erase();
        Expanded identity = ExpandTemplate(trunk->identityTemplate, authUser, callingName, callingNumber);
        if (identity.given) {
            assertedDisplay = identity.display;
            assertedUri = SIPData("sip:") + identity.userHost;
        }
        if (assertedUri.empty()) {
            const SIPData registrarAddr = Clean(trunk->registrarAddr);
            if (!registrarAddr.empty() && !authUser.empty() && authDomain.empty()) {
                assertedDisplay = authUser;
                assertedUri = SIPData("sip:") + authUser + "@" + registrarAddr;
            } else if (!registrarAddr.empty() && !authUser.empty()) {
                // The digest user with its own domain: the identity the
                // trunk's From names as well.
                assertedDisplay = authUser;
                assertedUri = SIPData("sip:") + authUser + authDomain;
            } else if (!trunk->user.empty() && !trunk->displayName.empty()) {
                assertedDisplay = Clean(trunk->displayName);
                assertedUri = SIPData("sip:") + assertedDisplay + "@" + remoteHost;
            }
        }
    }

    SIPData toURI;
    if (trunk != nullptr)
        toURI = SIPData("sip:") + destUser + "@" + remoteHost + ";user=phone";
    else if (local && party.hasContact)
        toURI = SIPData("sip:") + Clean(party.contactUser) + "@" + Clean(party.contactAddress);
    else
        toURI = SIPData("sip:") + destUser + "@" + agent->localAddrText + ";user=phone";
    if (intercom)
        toURI += ";intercom=true";

    SIPMessageTemplate t(SIP_REQUEST, transport);
    t.AddLine(SIP_INVITE)->SetURI(requestUri);
    SIPMessageLine* via = t.AddLine(HDR_Via);
    via->SetURI(agent->localAddrText);
    via->SetRandStr(SIPData(":") + localPortText);
    SIPMessageLine* from = t.AddLine(HDR_From);
    from->SetURI(fromURI);
    from->SetDisplayName(fromDisplay);
    // The flag is set without a tag text, unlike in FormInvite, which passes the dialog's tag
    // along with it. The tag the finished message carries is read back into the dialog further
    // down.
    from->SetBoolVal(true);
    if (!fromUri.empty())
        AddIdentityLines(t);
    t.AddLine(HDR_To)->SetURI(toURI);
    t.AddLine(HDR_Call_ID)->SetRandStr(SIPData(callIdText) + "@" + sip->localAddrText);
    t.AddLine(HDR_CSeq)->SetValue(static_cast<int>(++cseq));
    AddTrailingInviteLines(t, agent->localAddrText + ":" + localPortText);
    SIPDialog* d = dialog;
    if (!t.FormSDPMsgBody(d, nullptr, &localCaps, ptime, false))
        SIPStackServices::Trace(0, "SIPCall::Setup no SDP offer could be written\n");
    // Has to follow FormSDPMsgBody, which fills the body whose length is written here.
    t.AddLine(HDR_Content_Length)->SetValue(t.body.length());
    offerSent = true;
    SIPMessage* invite = t.FormSIPMessage();
    if (invite == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::Setup the INVITE does not parse: the call is released\n");
        if (client != nullptr)
            client->QueueMessage(ClientMessage::RELEASE, H323Message::Alloc(Q931Message::NoType));
        return;
    }
    // The stored INVITE is where later requests look for their addressing: FormInvite and
    // AddressLikeBye read its send address, port and transport again.
    invite->SetReceiveInfo(mediaAddr, sip->localPortText, transport);
    invite->SetSendInfo(remoteHost, destPortText, transport);
    // The dialog takes its identities from the parsed message, so they match what was written. The
    // remote target starts as this INVITE's own Contact; FormInvite and FormRefer use it on an
    // outgoing call only once the dialog is acknowledged.
    d->callId = invite->callId;
    d->toTag = invite->toTag;
    d->fromTag = invite->fromTag;
    d->fromURI = invite->fromURIText;
    d->toURI = invite->toURIText;
    d->remoteTarget = invite->contactURIText;

    if (!skipRegistration) {
        sip->OnOutgoingInvite(this, invite);
        return;
    }
    // From here on the INVITE serves as a pattern: Signal needs it as the initial request, from
    // which FormInvite takes Call-ID, transport and addresses.
    d->SetDialogInitialReqMsg(invite);
    // The number is moved out of destUser before the call, because Signal takes a non-empty
    // destUser as a sign of an INVITE under way and would send a CANCEL for one that never left.
    if (!destUser.empty()) {
        SIPData digits = destUser;
        destUser.Erase();
        Signal(digits.c_str(), 0);
    }
    // Tells the client that the set-up is accepted and that more digits may follow; they arrive
    // through Signal.
    if (client != nullptr)
        client->QueueMessage(ClientMessage::SETUPACK, H323Message::Alloc(Q931Message::NoType));
}

// Needs fromUri and fromDisplay to be set. With privacy on, the trunk's asserted identity is left
// aside and the call's own one is written, together with the request to withhold it. Without
// privacy the asserted identity is preferred, while Remote-Party-ID still names the call's own.
void SIPCall::AddIdentityLines(SIPMessageTemplate& t) const {
    const SIPData own = SIPData("sip:") + fromUri;
    if (privacy) {
        SIPMessageLine* asserted = t.AddLine(HDR_P_Asserted_Identity);
        asserted->SetURI(own);
        asserted->SetDisplayName(fromDisplay);
        t.AddLine(HDR_Privacy)->SetRandStr("id");
        SIPMessageLine* party = t.AddLine(HDR_Remote_Party_ID);
        party->SetURI(own);
        party->SetDisplayName(fromDisplay);
        party->SetRandStr("privacy");
        return;
    }
    SIPMessageLine* asserted = t.AddLine(HDR_P_Asserted_Identity);
    if (!assertedUri.empty()) {
        asserted->SetURI(assertedUri);
        asserted->SetDisplayName(assertedDisplay);
    } else {
        asserted->SetURI(own);
        asserted->SetDisplayName(fromDisplay);
    }
    SIPMessageLine* party = t.AddLine(HDR_Remote_Party_ID);
    party->SetURI(own);
    party->SetDisplayName(fromDisplay);
}

// Shared by Setup and FormInvite so that both kinds of INVITE end alike. The caller passes the
// Contact host with its port, and callingNumber must be set by then. Supported, Allow and
// User-Agent get no value here.
void SIPCall::AddTrailingInviteLines(SIPMessageTemplate& t, const SIPData& contactHost) const {
    t.AddLine(HDR_Supported);
    t.AddLine(HDR_Allow);
    t.AddLine(HDR_Contact)->SetURI(SIPData("sip:") + callingNumber + "@" + contactHost);
    // Filled by DialPickedUp, so that the INVITE takes over the dialog of the call being picked
    // up.
    if (!replaces.empty())
        t.AddLine(HDR_Replaces)->SetRandStr(Clean(replaces));
    if (diversionReason != -1 && sip != nullptr) {
        SIPMessageLine* diversion = t.AddLine(HDR_Diversion);
        diversion->SetDisplayName(Clean(static_cast<char*>(divertingName)));
        diversion->SetURI(SIPData("sip:") + Clean(static_cast<char*>(divertingNumber)) + "@" + remoteHost);
        diversion->SetRandStr(SIPData(";reason=") + Clean(static_cast<char*>(diversionReasonText)) +
                              ";privacy=off;screen=yes");
    }
    // Both lines ask the called phone to answer by itself, without waiting for the user.
    if (intercom) {
        t.AddLine(HDR_Call_Info)->SetRandStr(";answer-after=0");
        t.AddLine(HDR_Alert_Info)->SetRandStr("Ring Answer");
    }
    t.AddLine(HDR_Max_Forwards)->SetValue(70);
    t.AddLine(HDR_User_Agent);
    t.AddLine(HDR_Content_Type)->SetRandStr("application/sdp");
}

// Returns an INVITE that is formed and addressed but not sent; the caller stores and sends it. It
// covers dialled digits outside a dialog as well as requests inside one: the tags and target
// present in the dialog decide which it becomes. Null means that nothing could be formed.
SIPMessage* SIPCall::FormInvite(SIPData* address) {
    SIPDialog* d = dialog;
    SIPMessage* r = d != nullptr ? d->initialRequest.get() : nullptr;
    if (d == nullptr || r == nullptr || d->proxyServer == nullptr || sip == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::FormInvite call %p has no dialog with an INVITE\n", static_cast<void*>(this));
        return nullptr;
    }
    SIPProxyServer* a = d->proxyServer;
    const uint32_t n = ++cseq;
    if (trunkSet)
        diversionReason = -1;
    SIPRemoteRegistration* registration = Registration();
    const SIPData portText =
        registration != nullptr ? SIPData(static_cast<int>(registration->registrarPort)) : sip->localPortText;
    if (mediaPort == "0")
        mediaPort = "5556";
    // The dialog stores From and To as the first INVITE had them. On an outgoing call From is our
    // side; on an incoming one From is the far end, so the roles are swapped.
    const SIPData& remoteTag = outgoing ? d->toTag : d->fromTag;
    const SIPData& localTag = outgoing ? d->fromTag : d->toTag;
    const SIPData& remoteURI = outgoing ? d->toURI : d->fromURI;
    const SIPTransportType transport = outgoing ? r->sendTransport : r->receiveTransport;
    SIPData callIdValue = r->callIdHdr != nullptr ? r->callIdHdr->GetBody() : r->callId;

    // An incoming call is addressed by the Contact of its INVITE, an acknowledged outgoing one by
    // the remote target. Before that the dialled number is used, which is also the path after
    // Signal has erased the target.
    if (!outgoing) {
        SIPMsgHdr* contact = r->GetMsgHdr(HDR_Contact);
        requestUri = contact != nullptr ? contact->uriText : r->contactURIText;
    } else if (d->acked && !d->remoteTarget.empty()) {
        requestUri = d->remoteTarget;
    } else {
        requestUri = SIPData("sip:") + destUser + "@" + remoteHost + ":" + portText;
    }
    if (intercom)
        requestUri += ";intercom=true";
    // On a call of the far end we are whom its INVITE was to.
    if (!outgoing && fromUri.empty()) {
        // Strips the scheme, since "sip:" is put in front again when the lines are written:
        // "sip:201@pbx" is kept as "201@pbx".
        const int colon = d->toURI.Find(":");
        fromUri = colon == SIPData::npos ? d->toURI : d->toURI.SubString(colon + 1, SIPData::npos);
    }

    SIPMessageTemplate t(SIP_REQUEST, transport);
    t.AddLine(SIP_INVITE)->SetURI(requestUri);
    OSListIterator routes(&d->routeSet);
    for (OSListObj* o; (o = routes.Next()) != nullptr;) {
        auto* route = static_cast<SIPMsgHdr*>(o);
        SIPData uri = route->uri ? route->uri->text : route->GetBodyBetween('<', '>', true, false);
        t.AddLine(HDR_Route)->SetURI(uri);
    }
    SIPMessageLine* via = t.AddLine(HDR_Via);
    // Already holds host and port, whereas Setup adds the port to its Via separately.
    via->SetURI(a->sentBy);
    SIPMessageLine* from = t.AddLine(HDR_From);
    from->SetURI(SIPData("sip:") + fromUri);
    from->SetDisplayName(fromDisplay);
    // An empty tag is left out entirely. Signal relies on this for the To line: with the far end's
    // tag erased, the INVITE stands outside any dialog.
    if (!localTag.empty()) {
        from->SetBoolVal(true);
        from->SetRandStr(localTag);
    }
    AddIdentityLines(t);
    SIPMessageLine* to = t.AddLine(HDR_To);
    to->SetURI(remoteURI);
    if (!remoteTag.empty()) {
        to->SetBoolVal(true);
        to->SetRandStr(remoteTag);
    }
    t.AddLine(HDR_Call_ID)->SetRandStr(callIdValue);
    t.AddLine(HDR_CSeq)->SetValue(static_cast<int>(n));
    // The answer to a challenge, computed for this INVITE and its
    // Request-URI from the call's own digest state.
    if (answerChallenge_ && registration != nullptr && digest.Ready()) {
        // The digest covers the Request-URI, so this must run after requestUri has its final form,
        // intercom parameter included. An empty answer adds no line.
        SIPData value = digest.Answer(SIPData("INVITE"), requestUri, registration->DigestUser(),
                                      registration->password, nullptr, nullptr);
        if (!value.empty())
            t.AddLine(digest.header)->SetRandStr(value);
    }
    AddTrailingInviteLines(t, a->sentBy);

    OSIndirectList single(1);
    OSIndirectList* offer = &localCaps;
    int ptime = 0;
    // Once the channel's capability is reported, only that one is offered. Before that the whole
    // list goes out with the smallest packet time that is not zero: 30, 20 and 0 give 20, and 0
    // followed by 30 gives 30.
    if (capsReported) {
        // Packet time 0: the writer takes the capability's own.
        single.Append(new SIPCap(&outChannelMsa.cap));
        offer = &single;
    } else {
        OSListIterator it(&localCaps);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            int p = static_cast<SIPCap*>(o)->ptime;
            if (ptime == 0 || (p != 0 && p < ptime))
                ptime = p;
        }
    }
    if (!t.FormSDPMsgBody(d, address, offer, ptime, false))
        SIPStackServices::Trace(0, "SIPCall::FormInvite no SDP offer could be written\n");
    t.AddLine(HDR_Content_Length)->SetValue(t.body.length());
    SIPMessage* invite = t.FormSIPMessage();
    if (invite == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::FormInvite the INVITE does not parse\n");
        // Gives the sequence number back, since no request went out under it.
        --cseq;
        return nullptr;
    }
    offerSent = true;
    // Recorded only if no branch is held yet. Signal erases the old one beforehand, so that the
    // new INVITE's branch is taken over.
    if (r->branch.empty())
        r->branch = invite->branch;
    // An incoming INVITE that was not sent on has no send address, so the request goes back to
    // where that INVITE came from.
    if (outgoing || r->sendAddress.empty() == false)
        invite->SetSendInfo(r->sendAddress, r->sendPort, r->sendTransport);
    else
        invite->SetSendInfo(r->receiveAddress, r->receivePort, r->receiveTransport);
    return invite;
}

// Each further group of digits replaces the INVITE under way by one with the whole number so far:
// with "20" dialled, a "1" cancels that INVITE and sends one for "201". Nothing is dialled on an
// incoming call or once media has started.
void SIPCall::Signal(const char* digits, int) {
    if (mediaStarted || !outgoing || digits == nullptr)
        return;
    if (dialog == nullptr) {
        // Not set up (or set up without a stack): the record gives the
        // whole number to the set-up, so nothing is kept or dialled here.
        SIPStackServices::Trace(1, "SIPCall::Signal call %p has no dialog yet: digits %s not dialled\n",
                                static_cast<void*>(this), Clean(digits).c_str());
        return;
    }
    SIPDialog* d = dialog;
    // Read before the digits are added, since afterwards destUser no longer tells whether an
    // earlier INVITE exists. The CANCEL leaves while the dialog still describes the INVITE it is
    // to end.
    const bool cancelled = !destUser.empty();
    if (cancelled)
        SendRequest(SIP_CANCEL);
    destUser += Clean(digits);
    int ptime = 30;
    // Taken before the flush, so that the packet time outlives the old list; with no entry, or an
    // entry of 0, it is 30. The list then holds G.711 A-law alone.
    if (auto* first = static_cast<SIPCap*>(localCaps.FirstObject()))
        ptime = first->ptime != 0 ? first->ptime : 30;
    FlushTheCaps(&localCaps);
    localCaps.Append(new SIPCap(8, MSCap::kG711Alaw64k, ptime));
    // The longer number goes in a new INVITE outside any dialog: the tag
    // and target a provisional answer of the cancelled one gave are not
    // its.
    d->remoteTarget.Erase();
    d->toTag.Erase();
    // Comes after the CANCEL, which has to carry the branch of the INVITE it ends.
    if (d->initialRequest != nullptr)
        d->initialRequest->branch.Erase();
    // FormInvite takes the To of an outgoing call from here, so it must name the longer number
    // before that call.
    d->toURI = SIPData("sip:") + destUser + "@" + remoteHost;
    SIPMessage* invite = FormInvite(nullptr);
    if (invite == nullptr)
        return;
    // Only now may the old initial request be replaced, because FormInvite has just read Call-ID
    // and addresses from it.
    d->SetDialogInitialReqMsg(invite);
    // The 487 that ends the cancelled INVITE must not end the call.
    if (cancelled)
        d->overlapCancel = true;
    sip->OnOutgoingInvite(this, invite);
}
