// Message waiting on a SIP call: the record's H.450.7 activation and
// deactivation kept in the call, and the set-up of such a call, which is
// no call at all but an unsolicited "message-summary" NOTIFY (RFC 3842) to
// the SIP phone, handed to the stack's notifier to send. Values written into
// the NOTIFY lose their CR and LF; a display name has its quotes escaped.

#include "h323/EndpointAddress.h"
#include "h323/MWIActivateArg.h"
#include "h323/tables/H4507_module.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageLine.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"

#include <cstdint>
#include <string>

namespace {

// Drops NUL as well as CR and LF, so a value placed in a header cannot end its line early:
// "a\r\nb" comes out as "ab".
SIPData Clean(const SIPData& text) {
    SIPData out;
    for (char c : text.View())
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

// A null or empty name gives an empty SIPData. Anything else is converted through UString and then
// passed through Clean, so results are already free of line breaks.
SIPData Utf8(const wchar_t* text) {
    if (text == nullptr || *text == 0)
        return SIPData();
    UString converted(text);
    return Clean(SIPData(static_cast<char*>(converted)));
}

UString Wide(const char* digits) { return UString(digits != nullptr ? digits : ""); }

// The served user's or the centre's name and digits: the first h323-ID and
// the first dialledDigits alias of an address.
void PartyOf(Asn& address, UString* name, UString* digits) {
    // A null address leaves both outputs as they were. The callers pass freshly made strings, so a
    // missing address ends up as an empty name and number.
    if (address.IsNull())
        return;
    EndpointAddress view(address);
    if (const wchar_t* id = view.H323ID(0))
        *name = UString(id);
    if (const char* d = view.DialedDigits(0))
        *digits = Wide(d);
}

// Empty text counts as not numeric, so a true result also promises at least one digit.
bool AllDigits(const SIPData& text) {
    if (text.empty())
        return false;
    for (char c : text.View())
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

// Gathers everything from the argument into locals first and then overwrites the call's whole
// message-waiting record, so nothing of an earlier activation survives. SendUnsolicitedNotify
// later reads mwiCount from it to build the body.
void SIPCall::OnSS_MWIActivate(MWIActivateArg& arg) {
    UString name, digits, centreName, centre;
    PartyOf(arg.Get(H4507::MWIActivateArg::servedUserNr), &name, &digits);
    Asn& centreId = arg.Get(H4507::MWIActivateArg::msgCentreId);
    // The centre is read only when it is given as a party number. With any other choice, or none,
    // centreName and centre stay empty and so clear the stored values below.
    if (!centreId.IsNull() && centreId.Choice() == H4507::MsgCentreId::partyNumber)
        PartyOf(centreId.Get(H4507::MsgCentreId::partyNumber), &centreName, &centre);
    const Asn& service = arg.Get(H4507::MWIActivateArg::basicService);
    const Asn& count = arg.Get(H4507::MWIActivateArg::nbOfMessages);
    SIPStackServices::Trace(1, "SIPCall::OnSS_MWIActivate - basicService %d", service.Number());
    mwiUserName = name;
    mwiUser = digits;
    mwiBasicService = static_cast<uint32_t>(service.Number());
    mwiCentreName = centreName;
    mwiCentre = centre;
    // The count may be absent, so it is tested before Number() is taken, and absence is stored as
    // 0.
    mwiCount = count.IsNull() ? 0 : static_cast<uint32_t>(count.Number());
    mwiActive = true;
}

// Stores the same party, centre and service fields as the activation, but forces the count to 0
// and clears the active flag. A NOTIFY built afterwards therefore says "Messages-Waiting: no".
void SIPCall::OnSS_MWIDeactivate(MWIDeactivateArg& arg) {
    UString name, digits, centreName, centre;
    PartyOf(arg.Get(H4507::MWIDeactivateArg::servedUserNr), &name, &digits);
    Asn& centreId = arg.Get(H4507::MWIDeactivateArg::msgCentreId);
    if (!centreId.IsNull() && centreId.Choice() == H4507::MsgCentreId::partyNumber)
        PartyOf(centreId.Get(H4507::MsgCentreId::partyNumber), &centreName, &centre);
    const Asn& service = arg.Get(H4507::MWIDeactivateArg::basicService);
    SIPStackServices::Trace(1, "SIPCall::OnSS_MWIDeactivate - basicService %d", service.Number());
    mwiUserName = name;
    mwiUser = digits;
    mwiBasicService = static_cast<uint32_t>(service.Number());
    mwiCentreName = centreName;
    mwiCentre = centre;
    mwiCount = 0;
    mwiActive = false;
}

// Works in four steps: choose the addresses and transport, store the call's fields, write the
// NOTIFY as text, then parse that text into a SIPMessage for the notifier. The call's fields, NAT
// data and CSeq change along the way and are not rolled back when a later step gives up.
void SIPCall::SendUnsolicitedNotify(const wchar_t* callingNameW, const char* callingNumberText,
                                    const wchar_t* calledNameW, const char* calledNumberText, MSCaps*,
                                    const wchar_t* extension, SIPRemoteRegistration* phoneRegistration,
                                    const SIPRegisteredParty* registration) {
    if (sip == nullptr)
        return;
    // Addressing: our registration's ports and NAT, else 5060 both ways.
    SIPTransportType transport = SIP_UDP;
    SIPData localAddress = sip->localAddrText;
    SIPData localPort("5060");
    SIPData remotePortText("5060");
    // A registered party with a Via port wins over phoneRegistration: only the remote port is
    // taken from it, while the local port stays 5060, the transport stays UDP and the NAT fields
    // are left alone.
    if (registration != nullptr && !registration->viaPort.empty()) {
        remotePortText = Clean(registration->viaPort);
    } else if (phoneRegistration != nullptr) {
        // A port of 0 in the registration means none is known, so 5060 is used for either side.
        localPort = SIPData(static_cast<int>(phoneRegistration->localPort != 0 ? phoneRegistration->localPort : 5060));
        remotePortText =
            SIPData(static_cast<int>(phoneRegistration->registrarPort != 0 ? phoneRegistration->registrarPort : 5060));
        natMode = static_cast<DbSystem::NATMode>(phoneRegistration->natMode);
        // With STUN the discovered mapping is used; every other mode except NATNone uses the
        // registration's natAddr and natPort.
        if (natMode == DbSystem::NATStun) {
            natAddr = Clean(phoneRegistration->mappedAddr);
            natPort = SIPData(static_cast<int>(phoneRegistration->mappedPort));
        } else if (natMode != DbSystem::NATNone) {
            natAddr = Clean(phoneRegistration->natAddr);
            natPort = SIPData(static_cast<int>(phoneRegistration->natPort));
        }
        if (natMode != DbSystem::NATNone && natAddr.empty()) {
            // STUN has not told the mapping yet: a Via and Contact without
            // a host could not be answered, so ours stands until then.
            SIPStackServices::Trace(1, "SIPCall::SendUnsolicitedNotify no NAT address yet: %s\n",
                                    localAddress.c_str());
        } else if (natMode != DbSystem::NATNone) {
            SIPStackServices::Trace(1, "SIPCall::SendUnsolicitedNotify NATTING addr %s port %s\n", natAddr.c_str(),
                                    natPort.c_str());
            localAddress = natAddr;
        }
        transport = phoneRegistration->transport;
    }
    // The call's fields.
    mediaAddr = localAddress;
    mediaPort = SIPData("5556");
    // An empty name keeps the one the call already has, unlike the numbers below, which are
    // overwritten on every call.
    if (calledNameW != nullptr && calledNameW[0] != 0)
        calledName = Utf8(calledNameW);
    destUser = Clean(SIPData(calledNumberText != nullptr ? calledNumberText : ""));
    if (callingNameW != nullptr && callingNameW[0] != 0)
        callingName = Utf8(callingNameW);
    callingNumber = Clean(SIPData(callingNumberText != nullptr ? callingNumberText : ""));
    // The number is the user part of both From and Contact, so an empty one is replaced to keep
    // those URIs from starting with "@".
    if (callingNumber.empty())
        callingNumber = SIPData("000");
    if (extension != nullptr && extension[0] != 0) {
        remoteExt = Utf8(extension);
        // Only an all-digit extension replaces the called number. With number "5551000", extension
        // "204" sends to 204, while "Desk" is kept in remoteExt and the NOTIFY still goes to
        // 5551000.
        if (AllDigits(remoteExt))
            destUser = remoteExt;
    }
    const SIPData& host = remoteHost;
    requestUri = SIPData("sip:") + destUser + "@" + host + ":" + remotePortText;

    const bool tcp = transport != SIP_UDP;
    const bool viaPbx = phoneRegistration != nullptr;
    // From carries the remote host only when a phone registration is present and has left Idle;
    // otherwise it carries the local or NAT address chosen above.
    const SIPData fromHost = viaPbx && phoneRegistration->state != SIPRemoteRegistration::Idle ? host : localAddress;
    // The closing quote is followed by a space to set the name apart from "<sip:". Without a name
    // the whole part is empty, with no stray quotes.
    const SIPData display = callingName.empty()
                                ? SIPData()
                                : SIPData("\"") + SIPMessageLine::EscapeQuoted(Clean(callingName)) + "\" ";
    // The body is built before the headers because Content-Length needs its size. A count of 3
    // gives "Messages-Waiting: yes" and "Voice-Message: 3/0"; a count of 0 gives the single line
    // with "no".
    const SIPData body = mwiCount != 0 ? SIPData("Messages-Waiting: yes\r\nVoice-Message: ") +
                                             SIPData(static_cast<unsigned long>(mwiCount)) + "/0\r\n"
                                       : SIPData("Messages-Waiting: no\r\n");
    SIPData text = SIPData("NOTIFY ") + requestUri + " SIP/2.0\r\n";
    text += SIPData("Via: SIP/2.0/") + (tcp ? "TCP " : "UDP ") + localAddress + ":" + localPort +
            ";branch=" + SIPStackServices::Branch() + "\r\n";
    text += SIPData("From: ") + display + "<sip:" + callingNumber + "@" + fromHost + ";user=phone>;tag=" +
            SIPStackServices::Tag() + "\r\n";
    text += SIPData("To: <sip:") + destUser + "@" + (viaPbx ? host : localAddress) + ";user=phone>\r\n";
    // Uses the stack's own address rather than localAddress, so a NAT mapping that appears later
    // does not change the Call-ID of this call.
    text += SIPData("Call-ID: ") + callIdText + "@" + sip->localAddrText + "\r\n";
    // The sequence number is raised before use, and stays raised even if the message is then not
    // sent.
    text += SIPData("CSeq: ") + SIPData(static_cast<unsigned long>(++cseq)) + " NOTIFY\r\n";
    text += SIPData("Contact: <sip:") + callingNumber + "@" + localAddress + ":" + localPort +
            (tcp ? ";transport=tcp>\r\n" : ";transport=udp>\r\n");
    text += SIPData("Event: message-summary\r\nSubscription-State: active\r\n");
    text += SIPData("Content-Type: application/simple-message-summary\r\n");
    text += SIPData("Allow: INVITE,OPTIONS,BYE,CANCEL,ACK,SUBSCRIBE,NOTIFY,INFO,REFER\r\n");
    text += SIPData("Max-Forwards: 70\r\n");
    // The first CRLF ends this header and the second is the empty line that separates headers from
    // body. "Messages-Waiting: no" with its CRLF counts as 22.
    text += SIPData("Content-Length: ") + SIPData(body.length()) + "\r\n\r\n" + body;
    SIPMessage* notify = SIPMessage::Parse(text);
    if (notify == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::SendUnsolicitedNotify for %s does not parse\n", destUser.c_str());
        return;
    }
    // mediaAddr was set above to the local or NAT address. Both ends must be filled in before the
    // message is handed to the notifier.
    notify->SetReceiveInfo(mediaAddr, sip->localPortText, transport);
    notify->SetSendInfo(host, remotePortText, transport);
    SIPTransactionUser* notifier = sip->GetNotifier();
    if (notifier == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::SendUnsolicitedNotify without a notifier: not sent\n");
        // The parsed message still belongs to this method here, so this exit has to free it.
        delete notify;
        return;
    }
    sip->OnOutgoingNotify(notifier, notify);
}
