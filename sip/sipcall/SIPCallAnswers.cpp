// What the SIP call makes of the far end's answers and in-dialog events,
// as its user agent hands them over: the H.225.0 events the record knows
// from H.323 (proceeding, alerting, progress, connect, release) with the far
// end's media, the emulated H.245 capability exchange and master/slave
// determination that follow the first 2xx or the ACK, the answer to a
// digest challenge, digits, hold and retrieve, and invokes raised towards
// the record as if a peer had sent them.

#include "h323/APDU.h"
#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/Q931Message.h"
#include "h323/SService.h"
#include "kernel/CriticalSection.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"

#include <cstdlib>

namespace {

// The record reads an empty fastStart element as media given by fast start.
void AddEmptyFastStart(H323Message& message) {
    Asn& body = message.Body();
    // FastStartTag answers a negative number for a message body that has no fastStart element, and
    // such a body is left alone. A fastStart that is already there is kept, so calling this twice
    // adds no second one.
    int tag = H323Message::FastStartTag(body.Tag());
    if (tag >= 0 && !body.Contains(tag))
        body.Add(tag);
}

bool MediaUsable(const SIPCallMedia& media, bool known) {
    return known && media.mediaAddr != "0.0.0.0" && media.mediaPort != "0";
}

// The audio capability of a received payload: codec and frames.
MSCap* AudioCapOf(const SIPCap& cap) { return cap.ToMSCap(); }

}  // namespace

// Points the outgoing audio channel at the far end. An address of 0 means the message carried no
// media, and the channel then keeps its former codec and addresses. With an address but no
// capability, the addresses change and the codec stays.
void SIPCall::TakeMedia(const SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                        unsigned short controlPort) {
    if (address == 0)
        return;
    if (cap != nullptr) {
        // ToMSCap hands over a new object. The channel takes its value by assignment, and the
        // temporary is freed at the end of the block.
        std::unique_ptr<MSCap> audio(AudioCapOf(*cap));
        outChannelMsa.cap = *audio;
    }
    outChannelMsa.rtp.Set(address, port);
    outChannelMsa.rtcp.Set(controlAddress, controlPort);
}

// Stands in for an H.225.0 Call Proceeding from a peer. The message lives just for the length of
// the callback: it is allocated here, shown to the record and released again. The other events in
// this file that raise an H.225.0 message follow the same pattern.
void SIPCall::OnTrying() {
    if (client == nullptr)
        return;
    H323Message* message = H323Message::Alloc(Q931Message::CallProceeding);
    message->BuildCallProceeding(false, 1, callGuid);
    client->OnProceeding(*message, nullptr);
    message->Free();
}

void SIPCall::OnRinging() {
    if (client == nullptr)
        return;
    if (dialog != nullptr)
        dialog->overlapCancel = false;
    H323Message* message = H323Message::Alloc(Q931Message::Alerting);
    message->BuildAlerting(false, 1, callGuid);
    client->OnAlerting(*message, nullptr);
    message->Free();
}

// Raises two events for one provisional answer: a proceeding first, then a progress that may carry
// the early media. The record thus sees the order an H.323 peer would give, even if no separate
// trying was received.
void SIPCall::OnSessionProgress(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                                unsigned short controlPort) {
    if (client == nullptr)
        return;
    H323Message* proceeding = H323Message::Alloc(Q931Message::CallProceeding);
    proceeding->BuildCallProceeding(false, 1, callGuid);
    client->OnProceeding(*proceeding, nullptr);
    proceeding->Free();
    if (dialog != nullptr)
        dialog->overlapCancel = false;
    TakeMedia(cap, address, port, controlAddress, controlPort);
    // BuildMediaCaps fills its stream addresses from these two members, so they have to be set
    // before it is called below.
    remoteMediaAddr = address;
    remoteMediaPort = port;
    H323Message* progress = H323Message::Alloc(Q931Message::Progress);
    progress->BuildProgress(false, 1, callGuid, nullptr);
    progress->AddProgressIndicator(2, 8);
    // The set of an earlier answer is dropped first. If this answer has no usable media, the
    // pointer given to OnProgress is null and no fastStart is added, so the message and the set
    // agree.
    remoteCapsSet.reset();
    if (MediaUsable(*this, mediaKnown) && address != 0) {
        remoteCapsSet = BuildMediaCaps(ProgressMedia, cap);
        AddEmptyFastStart(*progress);
    }
    // The record has already been called once in this method, for the proceeding, and may have let
    // go of the call there, so client is tested again.
    if (client != nullptr)
        client->OnProgress(*progress, remoteCapsSet.get());
    progress->Free();
}

// Serves both the first 2xx of the call and the 2xx of later re-INVITEs; mediaStarted tells them
// apart. The first one connects the record and starts the capability exchange, while a later one
// just completes the operation that was waiting for it.
void SIPCall::OnInviteOk(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                         unsigned short controlPort) {
    if (client == nullptr)
        return;
    if (address != 0) {
        Console->Print("SIPCall::OnInviteOk - cap %u, media %lx:%u, control %lx:%u\n",
                       cap != nullptr ? static_cast<unsigned>(cap->capabilityType) : 0u, address, port, controlAddress,
                       controlPort);
        TakeMedia(cap, address, port, controlAddress, controlPort);
    }
    if (mediaStarted) {
        // The 2xx of a re-INVITE of ours: it completes what was pending.
        if (pausePending) {
            client->QueueMessage(ClientMessage::CLC, new MSA(forwardMsa), 0);
            client->QueueMessage(ClientMessage::PAUSEDONE);
            pausePending = false;
        } else if (holdPending) {
            client->QueueMessage(ClientMessage::REMHOLDDONE);
            holdPending = false;
        } else if (capsReported) {
            capsReported = false;
        } else if (retrievePending) {
            client->QueueMessage(ClientMessage::REMRETRIEVEDONE);
            retrievePending = false;
            // As a far end that retrieves reopens its channels: the record
            // drops what it had and opens them again towards the far end.
            mediaKnown = false;
            // The null set closes what the record had. It has to be queued ahead of the full set
            // that OnHoldStateChange queues, or the record would end up with no capabilities.
            client->QueueMessage(ClientMessage::CAPS, static_cast<MSCaps*>(nullptr));
            OnHoldStateChange(false, remoteMediaAddr, remoteMediaPort);
        }
        // Runs for every 2xx to a re-INVITE, including one that found no flag set.
        ReinviteDone();
        return;
    }
    remoteMediaAddr = address;
    remoteMediaPort = port;
    H323Message* connect = H323Message::Alloc(Q931Message::Connect);
    connect->BuildConnect(false, 1, callGuid, conferenceGuid, connectDisplay);
    // Set before the record is called, so that anything the record does from within OnConnect
    // already finds the call started, and the next 2xx is taken as that of a re-INVITE.
    mediaStarted = true;
    if (dialog != nullptr)
        dialog->overlapCancel = false;
    remoteCapsSet.reset();
    Console->Print("SIPCall::OnInviteOk - rcvdMedia %d, srcaddr %s, srcport %s", mediaKnown ? 1 : 0, mediaAddr.c_str(),
                   mediaPort.c_str());
    if (MediaUsable(*this, mediaKnown)) {
        remoteCapsSet = BuildMediaCaps(AnswerMedia, cap);
        AddEmptyFastStart(*connect);
    }
    // An answer: the next challenge, of a later request, is a new one.
    challengeAnswered = false;
    client->OnConnect(*connect, remoteCapsSet.get());
    connect->Free();
    // The record may release the call from within OnConnect. ExchangeCaps below uses client
    // without testing it, so this test must stay between the two.
    if (client == nullptr)
        return;
    // From here on the one payload agreed is ours too.
    FlushTheCaps(&localCaps);
    if (cap != nullptr) {
        localCaps.Append(new SIPCap(cap->payloadType, cap->capabilityType, cap->ptime));
        remotePayloadType = cap->payloadType;
    }
    ExchangeCaps(cap, true);
}

// Takes up media that arrives with the ACK and then starts the same exchange that a first 2xx
// starts for an outgoing call. No connect is raised here.
void SIPCall::OnInviteAck(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                          unsigned short controlPort) {
    if (client == nullptr)
        return;
    if (address != 0) {
        Console->Print("SIPCall::OnInviteAck - cap %u, media %lx:%u, control %lx:%u\n",
                       cap != nullptr ? static_cast<unsigned>(cap->capabilityType) : 0u, address, port, controlAddress,
                       controlPort);
        TakeMedia(cap, address, port, controlAddress, controlPort);
        remoteMediaAddr = address;
        remoteMediaPort = port;
    }
    // Tested after the media is taken, not before: for a dialog already acknowledged the addresses
    // are still brought up to date, but the capability exchange and the master/slave determination
    // are not run a second time.
    if (dialog != nullptr && dialog->acked)
        return;
    // In this state the record gets a null capability set and a channel close in place of the far
    // end's capabilities. Moving on to 2 keeps a later ACK from taking this branch again while the
    // state stands.
    if (dummyMediaState == 1) {
        SIPStackServices::Trace(1, "SIPCall::OnInviteAck - dummyMediaState 1, sending up null caps\r\n");
        client->QueueMessage(ClientMessage::CAPS, static_cast<MSCaps*>(nullptr));
        StartMasterSlave();
        SIPStackServices::Trace(1, "SIPCall::OnInviteAck - dummyMediaState 1, sending up CLC\r\n");
        if (client != nullptr)
            client->QueueMessage(ClientMessage::CLC, new MSA(forwardMsa), 0);
        dummyMediaState = 2;
        return;
    }
    ExchangeCaps(cap, false);
}

// The audio group, the far end's video group and the groups of a received
// V.150.1 record (with the telephone-event group after a 2xx).
void SIPCall::ExchangeCaps(const SIPCap* selected, bool answer) {
    // The set leaves its unique_ptr here, since it goes to the record through the queue and must
    // outlive this call. Capabilities are queued ahead of the determination, the order in which
    // H.245 peers open. The caller must have made sure that client is set.
    MSCaps* caps = BuildExchangeCaps(selected, answer).release();
    client->QueueMessage(ClientMessage::CAPS, caps);
    StartMasterSlave();
}

// Plays the peer's part in the H.245 determination: it queues the request a peer would send and,
// if the record's own request is already stored, the decision on it too. A msdState of 1 means the
// determination is open, 2 that it is decided here.
void SIPCall::StartMasterSlave() {
    if (client == nullptr)
        return;
    msdState = 1;
    client->QueueMessage(ClientMessage::MSD, msdTerminalType, msdNumber);
    // A terminal type of 0 marks that no request of the record is stored, so there is nothing to
    // decide yet.
    if (remoteMsdTerminalType == 0)
        return;
    // The record asked before the dialog was confirmed: decided now.
    const int32_t remoteType = static_cast<int32_t>(remoteMsdTerminalType);
    const int32_t ownType = static_cast<int32_t>(msdTerminalType);
    // The terminal types are compared first, and the numbers count only when the types are equal.
    // A record type of 50 against 60 here queues an acknowledgement with 1; 60 against 50 queues
    // one with 0.
    if (remoteType < ownType) {
        msdState = 2;
        client->QueueMessage(ClientMessage::MSDACK, 1);
    } else if (remoteType > ownType) {
        msdState = 2;
        client->QueueMessage(ClientMessage::MSDACK, 0);
    } else {
        // The difference is taken modulo 2^24, so it works across the wrap. Record number 5
        // against 0xFFFFFE here gives 7, below 0x800000, and queues 1. Record number 5 against
        // 0x10 gives 0xFFFFF5, above it, and queues 0.
        const uint32_t d = (remoteMsdNumber - msdNumber) & 0xFFFFFF;
        if (d < 0x800000) {
            msdState = 2;
            client->QueueMessage(ClientMessage::MSDACK, 1);
        } else if (d > 0x800000) {
            msdState = 2;
            client->QueueMessage(ClientMessage::MSDACK, 0);
        } else {
            // At exactly half the range neither side wins. A new number is drawn within 24 bits,
            // and the request goes up again with the determination still open.
            msdNumber = static_cast<uint32_t>(std::rand()) & 0xFFFFFF;
            msdState = 1;
            client->QueueMessage(ClientMessage::MSD, msdTerminalType, msdNumber);
        }
    }
    // The stored request is used up whatever the outcome, so that a later call of this method does
    // not decide on it again.
    remoteMsdTerminalType = 0;
    remoteMsdNumber = 0;
}

// Repeats the INVITE with credentials for the challenge in the response. True means a new INVITE
// was handed to the stack; false means none was sent.
bool SIPCall::OnProxyAuthenticationRequired(SIPMessage* response, SIPResponseCode code) {
    SIPRemoteRegistration* registration = Registration();
    if (registration == nullptr || response == nullptr || dialog == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::OnProxyAuthenticationRequired no registration to answer with\n");
        return false;
    }
    if (registration->NoUserLoggedIn()) {
        SIPStackServices::Trace(0, "SIPCall::OnProxyAuthenticationRequired challenged without a user logged in\n");
        return false;
    }
    // The challenge is read into a copy. If it cannot be answered or is turned down below, the
    // digest in use stays as it was.
    SIPDigest fresh = digest;
    if (!fresh.TakeChallenge(response, code)) {
        SIPStackServices::Trace(0, "SIPCall::OnProxyAuthenticationRequired the challenge cannot be answered\n");
        return false;
    }
    // One answer per challenge: a second one means the credentials were
    // refused, unless the nonce only went stale.
    if (challengeAnswered && !fresh.stale) {
        SIPStackServices::Trace(0, "SIPCall::OnProxyAuthenticationRequired credentials refused\n");
        return false;
    }
    digest = fresh;
    challengeAnswered = true;
    // The INVITE that answers is a new one: a tag or target learnt from a
    // provisional answer of the challenged INVITE names no dialog of it.
    SIPDialog* d = dialog;
    // A re-INVITE inside an acknowledged dialog keeps its tag and target, since it still belongs
    // to that dialog.
    if (outgoing && !d->acked) {
        d->toTag.Erase();
        d->remoteTarget.Erase();
    }
    // FormInvite answers for the Request-URI it writes.
    answerChallenge_ = true;
    SIPMessage* invite = FormInvite(nullptr);
    answerChallenge_ = false;
    if (invite == nullptr)
        return false;
    if (outgoing)
        d->SetDialogInitialReqMsg(nullptr);
    sip->OnOutgoingInvite(this, invite);
    return true;
}

// Builds a whole header line, ending in CRLF, for the given method and URI. The result is empty if
// there is no registration, no challenge has been taken or no answer can be computed, so it can be
// added to a request without a further test.
SIPData SIPCall::CredentialsLine(const SIPData& method, const SIPData& uri) {
    SIPRemoteRegistration* registration = Registration();
    if (registration == nullptr || !digest.Ready())
        return SIPData();
    SIPData value = digest.Answer(method, uri, registration->DigestUser(), registration->password, nullptr, nullptr);
    if (value.empty())
        return SIPData();
    // A proxy's challenge (407) and a server's (401) are answered in different headers; the stored
    // digest knows which one applies.
    return SIPData(digest.header == HDR_Proxy_Authorization ? "Proxy-Authorization: Digest "
                                                            : "Authorization: Digest ") +
           value + "\r\n";
}

// Answers a challenge to our BYE by the same rule as for an INVITE, but with a flag of its own.
// Credentials already given for the INVITE thus do not make the first challenge of the BYE look
// like a refusal.
bool SIPCall::OnByeChallenge(SIPMessage* response, SIPResponseCode code) {
    SIPRemoteRegistration* registration = Registration();
    if (registration == nullptr || response == nullptr || dialog == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::OnByeChallenge no registration to answer with\n");
        return false;
    }
    SIPDigest fresh = digest;
    if (!fresh.TakeChallenge(response, code)) {
        SIPStackServices::Trace(0, "SIPCall::OnByeChallenge the challenge cannot be answered\n");
        return false;
    }
    if (byeChallengeAnswered && !fresh.stale) {
        SIPStackServices::Trace(0, "SIPCall::OnByeChallenge credentials refused\n");
        return false;
    }
    // CredentialsLine computes from this member, so the new challenge is stored before the BYE is
    // sent again.
    digest = fresh;
    byeChallengeAnswered = true;
    SendRequest(SIP_BYE);
    return true;
}

// The stack is told and the reason is kept even when no record is attached any more; only the
// release message needs a client.
void SIPCall::OnBye(H323Reason reason) {
    if (sip != nullptr)
        sip->CallReleased(this);
    releaseReason = reason;
    if (client == nullptr)
        return;
    H323Message* release = H323Message::Alloc(Q931Message::ReleaseComp);
    release->BuildReleaseComp(false, 1, callGuid);
    release->AddReason(reason, nullptr);
    client->OnRelease(*release);
    release->Free();
}

void SIPCall::OnInfo(char* digits, int duration) {
    if (client != nullptr && digits != nullptr)
        client->OnSignal(digits, duration);
}

// Translates hold and retrieve into what an H.323 peer does. Hold sends an empty capability set
// and closes the channel; retrieve sends a full set again and, if possible, reopens the channel
// towards the given address.
void SIPCall::OnHoldStateChange(bool holding, unsigned long address, unsigned short port) {
    SIPStackServices::Trace(1, "SIPCall::OnHoldStateChange holding %d, mediaAddr %08lx, mediaPort %u\n", holding ? 1 : 0,
                            address, port);
    if (client == nullptr)
        return;
    if (holding) {
        mediaKnown = false;
        client->QueueMessage(ClientMessage::CAPS, static_cast<MSCaps*>(nullptr));
        client->QueueMessage(ClientMessage::CLC, new MSA(forwardMsa), 0);
        clcPending = true;
        return;
    }
    auto* caps = new MSCaps();
    MSCapsGroup* group = caps->AddGroup();
    // Ends up as the packet time of the last remote entry, whether or not that entry is offered
    // below, or 30 if the list is empty.
    int lastPtime = 30;
    OSListIterator it(&remoteCaps);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* cap = static_cast<SIPCap*>(o);
        lastPtime = cap->ptime;
        // These are the fixed RTP payload types of G.711 mu-law, G.711 A-law, G.722 and G.729.
        // Entries with other numbers are left out of the set.
        if (cap->payloadType == 0 || cap->payloadType == 8 || cap->payloadType == 9 || cap->payloadType == 18)
            caps->Add(AudioCapOf(*cap), group);
    }
    // An empty group would read as a further hold. If the far end listed just payload 97 with 20
    // ms, the record is offered G.711 A-law with 20 ms.
    if (group->Count() == 0)
        caps->Add(AudioCapOf(SIPCap(8, MSCap::kG711Alaw64k, lastPtime)), group);
    remoteMediaAddr = address;
    remoteMediaPort = port;
    if (auto* first = static_cast<SIPCap*>(remoteCaps.FirstObject())) {
        std::unique_ptr<MSCap> audio(AudioCapOf(*first));
        outChannelMsa.cap = *audio;
    }
    outChannelMsa.rtp.Set(address, port);
    // RTCP uses the port after RTP, so 5004 gives 5005.
    outChannelMsa.rtcp.Set(address, static_cast<unsigned short>(port + 1));
    client->QueueMessage(ClientMessage::CAPS, caps);
    // H.245 opens channels after the determination is complete. Until then just the capabilities
    // go up.
    if (msdDone) {
        client->QueueMessage(ClientMessage::STARTCHANS);
        client->QueueMessage(ClientMessage::OLC, new MSA(outChannelMsa), 0);
    }
    remoteHeld = true;
}

// Takes ownership of argument: it is freed here if there is no record, and otherwise becomes part
// of the invoke.
void SIPCall::Invoke(int opcode, OSBuf* argument, int interpretation) {
    if (client == nullptr) {
        if (argument != nullptr)
            argument->Free();
        return;
    }
    int id;
    {
        // The counter all calls share, H.323 and SIP alike.
        CriticalSectionLock lock(H323Client::cs);
        id = H323Client::nextInvokeId;
        // Identifiers run from 0 to 65535 and then start again at 0. Reading and advancing happen
        // under one lock, so that two calls cannot draw the same one.
        H323Client::nextInvokeId = id >= 65535 ? 0 : id + 1;
    }
    // An operation that expects a response is noted before the invoke is queued, so the entry
    // exists by the time the record answers.
    if (H323Client::ResponseExpected(opcode))
        services.Append(new SService(id, opcode));
    H450Service* pdu = H450Service::Alloc(static_cast<H450Service::InterpretationApdu>(interpretation));
    pdu->Add(APDU::Invoke(id, opcode, argument));
    client->QueueMessage(ClientMessage::H450SERVICE, *pdu);
}

// Sends a fresh INVITE after a redirection. The response itself is not read here, so whatever it
// changes for the call has to be in place before this runs.
void SIPCall::OnMoved(SIPMessage*, SIPResponseCode) {
    SIPMessage* invite = FormInvite(nullptr);
    if (invite == nullptr)
        return;
    if (outgoing && dialog != nullptr)
        dialog->SetDialogInitialReqMsg(nullptr);
    sip->OnOutgoingInvite(this, invite);
}
