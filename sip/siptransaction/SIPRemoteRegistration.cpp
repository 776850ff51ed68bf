#include "sip/siptransaction/SIPRemoteRegistration.h"

#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/SockAddr.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPStatusLine.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransport/SIPTransport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

SIPData PortText(unsigned short port) { return SIPData(static_cast<int>(port)); }

bool AllDigits(const SIPData& text) {
    if (text.empty() || text.length() > 9)
        return false;
    for (int i = 0; i < text.length(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The dotted text of an address in host order.
SIPData Dotted(unsigned long address) {
    SockAddr a(address, 0);
    return SIPData(a.AddressStr());
}

SIPData WithoutWhitespace(SIPData text) {
    text.RemoveWS();
    return text;
}

}  // namespace

SIPRemoteRegistration::SIPRemoteRegistration(SIPTransactionServices* stack, SIPRegistrationEntity kind,
                                             const unsigned char* guid, const UString& registrationName,
                                             const Settings& settings)
    : SIPTransactionUser(stack), entity(kind) {
    if (entity == SIP_PHONE)
        name = registrationName;
    else if (guid != nullptr)
        std::memcpy(trunkGuid, guid, sizeof trunkGuid);
    Configure(settings);
    SIPStackServices::Trace(1, "SIPRemoteRegistration::SIPRemoteRegistration CONSTR %p REGADDR %s\n",
                            static_cast<void*>(this), sendAddr.c_str());
    exTimer = new OSTimerTrigger(0, 1);
    exTimer->SetCallback(ExTimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    kaTimer = new OSTimerTrigger(0, 1);
    kaTimer->SetCallback(KaTimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    stunTimer = new OSTimerTrigger(0, 1);
    stunTimer->SetCallback(StunTimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    kaTimer->SetTimer(kKeepAliveMs);
    cseq = 0;
    expires = kExpires;
    retrySeconds = kFirstRetrySeconds;
}

SIPRemoteRegistration::~SIPRemoteRegistration() {
    SIPStackServices::Trace(1, "SIPRemoteRegistration::~SIPRemoteRegistration DESTR %p REGADDR %s REMREGUPDATE %p\n",
                            static_cast<void*>(this), sendAddr.c_str(), nullptr);
    delete exTimer;
    delete kaTimer;
    delete stunTimer;
    exTimer = kaTimer = stunTimer = nullptr;
    if (sip == nullptr)
        return;
    OSIndirectList cts(0);
    GetCTS(&cts);
    OSListIterator it(&cts);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        CTSRemove(t);
        t->tu = nullptr;
        sip->TransactionTerminated(t);
    }
    cts.Flush();
}

// ---- Settings ----

void SIPRemoteRegistration::Configure(const Settings& s) {
    if (entity == SIP_PHONE) {
        displayName = s.phoneName;
    } else {
        displayName = s.user;
        trunkName = s.phoneName;
    }
    user = s.user.empty() ? SIPData("0000") : s.user;

    moduleAddr = s.moduleAddr;
    ipMask = 0xFFFFFFFFu;
    const int slash = moduleAddr.Find("/");
    if (slash != SIPData::npos) {
        const SIPData bits = moduleAddr.SubString(slash + 1, moduleAddr.length());
        moduleAddr = moduleAddr.SubString(0, slash);
        // A prefix is 0 to 32 bits; anything else would shift past the word.
        if (!AllDigits(bits) || std::atoi(bits.c_str()) > 32) {
            SIPStackServices::Trace(0, "RemoteRegistration %s Mask %.40s refused: no prefix length of 0 to 32\n",
                                    moduleAddr.c_str(), bits.c_str());
        } else if (int n = std::atoi(bits.c_str()); n > 0) {
            ipMask = htonl(n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n));
            if (Console != nullptr)
                Console->Print("RemoteRegistration %s Mask %s IPMASK %p\n", moduleAddr.c_str(), bits.c_str(),
                               reinterpret_cast<void*>(static_cast<uintptr_t>(ipMask)));
        }
    }
    registrarAddr = s.registrarAddr;
    sendAddr = registrarAddr.empty() ? moduleAddr : registrarAddr;

    authUser = s.authUser;
    authDomain = SIPData();
    const int at = authUser.Find("@");
    if (at != SIPData::npos) {
        authDomain = authUser.SubString(at, authUser.length());
        authUser = authUser.SubString(0, at);
    }
    password = s.password;

    const unsigned short stackPort = sip != nullptr ? sip->localPort : 5060;
    localPort = s.localPort != 0 ? s.localPort : stackPort;
    registrarPort = s.registrarPort != 0 ? s.registrarPort : stackPort;
    transport = s.transport;
    noProgressOption = s.noProgressOption;
    emptyKeepAlive = s.emptyKeepAlive;
    ignoreCalledPartyId = s.ignoreCalledPartyId;
    natAddr = s.natAddr;
    natMode = s.natMode;
    natPort = s.natPort != 0 ? s.natPort : (natMode == NATSTUN ? 3478 : 5060);
    nationalPrefix = s.trunkTexts[0];
    internationalPrefix = s.trunkTexts[1];
    countryCode = s.trunkTexts[2];
    externalPrefix = s.trunkTexts[3];
    dialPrefix = s.trunkTexts[4];
    fromTemplate = s.trunkTexts[5];
    identityTemplate = s.trunkTexts[6];
    capacity = s.capacity;

    const SIPData localText = sip != nullptr ? sip->localAddrText : SIPData("127.0.0.1");
    requestUri = SIPData("sip:") + sendAddr + ":" + PortText(registrarPort);
    SIPData hostPort;
    if (natMode == NATFixed)
        hostPort = natAddr + ":" + PortText(natPort);
    else if (natMode != NATSTUN)
        hostPort = localText + ":" + PortText(localPort);
    viaSentBy = hostPort;
    BuildFromTo();
    SIPData contactUser = entity == SIP_PHONE ? (displayName.empty() ? user : displayName) : authUser;
    contactUri = SIPData("sip:") + contactUser + "@" + hostPort;
    callId = SIPTransactionServices::CallIdentifier();
}

void SIPRemoteRegistration::BuildFromTo() {
    SIPData uri("sip:");
    const SIPData who = entity == SIP_PHONE ? user : (authUser.empty() ? displayName : authUser);
    uri += who;
    if (who == authUser && !authDomain.empty())
        uri += authDomain;
    else
        uri += SIPData(who.empty() ? "" : "@") + sendAddr;
    fromUri = uri;
    toUri = uri;
}

bool SIPRemoteRegistration::NoUserLoggedIn() const {
    return entity == SIP_PHONE && user == SIPTransactionServices::kNoUserName &&
           password == SIPTransactionServices::placeholderPassword;
}

bool SIPRemoteRegistration::ModuleAddrMatches(const SIPData& addr) const {
    unsigned long mine = 0;
    unsigned long theirs = 0;
    if (!SockAddr::ParseDotted(moduleAddr.c_str(), &mine) || !SockAddr::ParseDotted(addr.c_str(), &theirs))
        return false;
    const uint32_t mask = ntohl(ipMask);
    return (static_cast<uint32_t>(mine) & mask) == (static_cast<uint32_t>(theirs) & mask);
}

void SIPRemoteRegistration::TraceCounters(const char* what) const {
    SIPStackServices::Trace(1, "SIPRemoteRegistration::%s %s optok %d opttries %d regok %d regtries %d\n", what,
                            moduleAddr.c_str(), optok, opttries, regok, regtries);
}

void SIPRemoteRegistration::Deactivated(const char* what) {
    if (entity != SIP_TRUNK || password.empty())
        return;
    TraceCounters(what);
    regok = false;
    Activation(false);
}

void SIPRemoteRegistration::Activation(bool active) {
    if (sip == nullptr)
        return;
    std::string address = sendAddr.str();
    if (active)
        sip->OnActivated(trunkGuid, address.data());
    else
        sip->OnDeactivated(trunkGuid, address.data());
}

void SIPRemoteRegistration::ReportRegistered(SIPResponseCode code) {
    if (entity == SIP_PHONE && reportOutcome && sip != nullptr)
        sip->OnRegistered(name, code);
}

void SIPRemoteRegistration::ReportUnregistered(SIPResponseCode code) {
    if (entity == SIP_PHONE && reportOutcome && sip != nullptr)
        sip->OnUnregistered(name, code);
}

// ---- Requests ----

void SIPRemoteRegistration::Register() {
    if (method == SIP_REGISTER) {
        regok = false;
        TraceCounters("Register");
        if (state == Unregistering)
            reRegister = true;
    }
    if (natMode == NATSTUN && viaSentBy.empty()) {
        StartSTUN();
        return;
    }
    if (!Send(false))
        return;
    if (method == SIP_REGISTER) {
        state = Registering;
        exTimer->SetTimer(static_cast<unsigned long>(retrySeconds) * 1000);
    } else {
        kaTimer->SetTimer(kKeepAliveMs);
    }
}

void SIPRemoteRegistration::UnRegister(bool again, bool end) {
    reRegister = again;
    remove = end;
    if (remove && credentialsHeader == HDR_NoHeader && (state == Idle || state == Unregistered)) {
        ReportUnregistered(RC_200);
        // A trunk is deleted here: nothing of it may be touched after this.
        if (sip != nullptr)
            sip->RemoteRegistrationTerminated(this);
        return;
    }
    regok = false;
    TraceCounters("UnRegister");
    if (state == Registering)
        reRegister = true;
    if (natMode == NATSTUN && viaSentBy.empty()) {
        StartSTUN();
        return;
    }
    if (!Send(true))
        return;
    state = Unregistering;
    exTimer->SetTimer(static_cast<unsigned long>(retrySeconds) * 1000);
}

SIPData SIPRemoteRegistration::NextCredentials() {
    if (freshCredentials_) {
        freshCredentials_ = false;
        return credentials;
    }
    const SIPData noBody;
    credentials = digest.Answer("REGISTER", requestUri, DigestUser(), password, &noBody, &digestResponse);
    return credentials;
}

bool SIPRemoteRegistration::Send(bool unregister) {
    if (sip == nullptr)
        return false;
    const bool isRegister = method == SIP_REGISTER;
    SIPMessageTemplate t(SIP_REQUEST, transport);
    t.AddLine(isRegister ? SIP_REGISTER : SIP_OPTIONS)->SetURI(requestUri);
    t.AddLine(HDR_Via)->SetURI(viaSentBy);
    SIPMessageLine* from = t.AddLine(HDR_From);
    from->SetURI(fromUri);
    from->SetDisplayName(displayName);
    from->SetBoolVal(true);
    t.AddLine(HDR_To)->SetURI(toUri);
    t.AddLine(HDR_Date);
    t.AddLine(HDR_Call_ID)->SetRandStr(callId);
    t.AddLine(HDR_CSeq)->SetValue(static_cast<int>(++cseq));
    if (isRegister) {
        if (unregister) {
            t.AddLine(HDR_Contact)->SetURI("*");
            t.AddLine(HDR_Expires)->SetValue(0);
        } else {
            SIPMessageLine* contact = t.AddLine(HDR_Contact);
            contact->SetURI(WithoutWhitespace(contactOverride.empty() ? contactUri : contactOverride));
            if (entity == SIP_TRUNK)
                contact->SetRandStr(SIPData(";expires=") + SIPData(static_cast<unsigned long>(expires)));
            else
                t.AddLine(HDR_Expires)->SetValue(static_cast<int>(expires));
        }
        if (credentialsHeader != HDR_NoHeader) {
            SIPData value = NextCredentials();
            if (!value.empty())
                t.AddLine(credentialsHeader)->SetRandStr(value);
        }
    }
    t.AddLine(HDR_User_Agent);
    t.AddLine(HDR_Max_Forwards)->SetValue(isRegister || unregister ? 70 : 1);
    if (entity == SIP_PHONE)
        t.AddLine(HDR_P_Access_Network_Info)->SetRandStr(SIPData(static_cast<char*>(name)));
    t.AddLine(HDR_Content_Length)->SetValue(0);
    SIPMessage* request = t.FormSIPMessage();
    if (request == nullptr) {
        SIPStackServices::Trace(0, "SIPRemoteRegistration::Register %s could not be composed for %s\n",
                                isRegister ? "REGISTER" : "OPTIONS", sendAddr.c_str());
        return false;
    }
    request->SetSendInfo(sendAddr, PortText(registrarPort), transport);
    request->renewPeerRecord = unregister;
    sip->OnOutgoingRequest(this, request);
    return true;
}

// ---- Responses ----

void SIPRemoteRegistration::ReceiveRequest(SIPMessage* message) { delete message; }

void SIPRemoteRegistration::ReceiveResponse(SIPMessage* message) {
    std::unique_ptr<SIPMessage> response(message);
    if (response == nullptr)
        return;
    const SIPResponseCode code = response->GetResponseCode();
    const char* reason = response->GetStatusLine() != nullptr ? response->GetStatusLine()->reason.c_str() : "";
    SIPStackServices::Trace(1, "SIPRemoteRegistration::ReceiveResponse - %s RESPONSE  %s\n",
                            response->methodText.c_str(), reason);

    if (response->methodText == "OPTIONS") {
        opttries = 0;
        optok = true;
        if (entity == SIP_TRUNK && sip != nullptr) {
            TraceCounters("ReceiveResponse OPTIONS");
            if (regok)
                Activation(true);
            else if (regtries > 0)
                Activation(false);
        }
        kaTimer->SetTimer(kBackOffMs);
        return;
    }
    if (entity == SIP_TRUNK) {
        regok = false;
        opttries = 0;
    }
    switch (code) {
    case RC_401:
    case RC_407:
        OnChallenge(response.get(), code);
        return;
    case RC_403:
        ReportUnregistered(RC_403);
        if (entity == SIP_TRUNK) {
            exTimer->SetTimer(static_cast<unsigned long>(retrySeconds) * 1000);
            if (regtries++ >= kMaxTries) {
                Deactivated("ReceiveResponse 403 ");
                regtries = 0;
            }
        }
        return;
    case RC_408:
        ReportRegistered(RC_408);
        if (entity == SIP_TRUNK)
            exTimer->SetTimer(static_cast<unsigned long>(retrySeconds) * 1000);
        return;
    case RC_200:
        if (state == Registering)
            OnRegisterOK(response.get());
        else if (state == Unregistering)
            OnUnregisterOK();  // may delete a trunk: the last thing done
        return;
    default:
        if (code >= RC_100 && code <= RC_183)
            return;  // provisional
        SIPStackServices::Trace(0, "SIPRemoteRegistration::ReceiveResponse FAILURE %s\r\n", reason);
        ReportUnregistered(code);
        if (entity == SIP_TRUNK)
            exTimer->SetTimer(static_cast<unsigned long>(retrySeconds) * 1000);
        return;
    }
}

void SIPRemoteRegistration::OnChallenge(SIPMessage* response, SIPResponseCode code) {
    if (credentialsHeader != HDR_NoHeader) {
        // The request carried credentials and was challenged again: a
        // wrong password, or a nonce that went stale.
        credentialsHeader = HDR_NoHeader;
        freshCredentials_ = false;
        if (regtries++ >= kMaxTries) {
            Deactivated("ReceiveResponse 401/407 ");
            ReportRegistered(code);
            regtries = 0;
            if (state == Registering) {
                state = Unregistering;
                reRegister = true;
            } else {
                state = Registering;
            }
            return;
        }
    }
    if (NoUserLoggedIn()) {
        // The placeholder password is no credential of anyone's: the
        // challenge is the registrar's refusal of a login without user.
        SIPStackServices::Trace(0, "SIPRemoteRegistration::ReceiveResponse challenge for %s without a user logged in\n",
                                sendAddr.c_str());
        ReportRegistered(code);
        return;
    }
    SIPMessageHeader kind = HDR_NoHeader;
    credentials =
        SIPTransactionServices::FormAuthResponse(response, requestUri, digestResponse, this, code, "REGISTER", &kind);
    if (credentials.empty())
        return;
    credentialsHeader = kind;
    freshCredentials_ = true;
    if (state == Unregistering) {
        state = Idle;
        UnRegister(reRegister, remove);
    } else if (state == Registering) {
        state = Idle;
        Register();
    }
}

long SIPRemoteRegistration::GrantedExpiry(SIPMessage* response) const {
    const SIPData sent = WithoutWhitespace(contactOverride.empty() ? contactUri : contactOverride);
    OSIndirectList contacts(0);
    response->GetMsgHdrs(&contacts, HDR_Contact);
    long granted = -1;
    OSListIterator it(&contacts);
    for (OSListObj* o; granted < 0 && (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        SIPData uri = h->uriText;
        const int semi = uri.Find(";");
        if (semi != SIPData::npos)
            uri = uri.SubString(0, semi);
        if (uri != sent)
            continue;
        const SIPData value = h->GetParamValue("expires");
        if (AllDigits(value))
            granted = std::atol(value.c_str());
        break;
    }
    contacts.Flush();
    if (granted >= 0)
        return granted;
    if (SIPMsgHdr* e = response->GetMsgHdr(HDR_Expires)) {
        const SIPData value = WithoutWhitespace(e->GetBody());
        if (AllDigits(value))
            return std::atol(value.c_str());
        if (!value.empty() && value.length() > 9)
            return LONG_MAX;
    }
    return -1;
}

void SIPRemoteRegistration::OnRegisterOK(SIPMessage* response) {
    const long granted = GrantedExpiry(response);
    if (granted == 0) {
        // The registrar kept no binding of ours: not registered.
        SIPStackServices::Trace(0, "SIPRemoteRegistration::ReceiveResponse REGISTER 200OK %s granted no time\n",
                                sendAddr.c_str());
        ReportRegistered(RC_500);
        ++regtries;
        return;
    }
    state = Registered;
    regtries = 0;
    if (entity == SIP_TRUNK) {
        regok = true;
        opttries = 0;
        TraceCounters("ReceiveResponse REGISTER 200OK");
        if (sip != nullptr) {
            if (optok)
                Activation(true);
            else
                Activation(false);
        }
    }
    if (granted > 0)
        expires = static_cast<uint32_t>(std::min<long>(granted, UINT32_MAX));
    retrySeconds = std::max(expires / 2, kMinRefreshSeconds);
    exTimer->SetTimer(static_cast<unsigned long>(retrySeconds) * 1000);
    expires = kExpires;
    ReportRegistered(RC_200);
}

void SIPRemoteRegistration::OnUnregisterOK() {
    state = Unregistered;
    regtries = 0;
    if (entity == SIP_PHONE) {
        credentialsHeader = HDR_NoHeader;
        freshCredentials_ = false;
    }
    if (remove) {
        ReportUnregistered(RC_200);
        exTimer->Cancel();
        if (sip != nullptr)
            sip->RemoteRegistrationTerminated(this);
        return;
    }
    if (reRegister) {
        reRegister = false;
        Register();
    }
}

// ---- Transactions ----

void SIPRemoteRegistration::TransactionTerminated(SIPTransaction* t) {
    if (t != nullptr && GetCurrST() == t) {
        SetCurrST(nullptr);
        return;
    }
    if (t != nullptr && GetCurrCT() == t)
        SetCurrCT(nullptr);
    CTSRemove(t);
    SIPStackServices::Trace(1, "SIPRemoteRegistration::TransactionTerminated - REMOVED %p CTSSZ %d\n",
                            static_cast<void*>(t), GetCTSSize());
}

void SIPRemoteRegistration::ExceptionFromTransaction(SIPTransaction*, ExceptionType, int) {
    if (method == SIP_REGISTER) {
        regok = false;
        regtries = 0;
    } else {
        optok = false;
        opttries = 0;
    }
    TraceCounters("ExceptionFromTransaction FAILED");
    Activation(false);
    retrySeconds = kFirstRetrySeconds;
    exTimer->SetTimer(5000);
    kaTimer->SetTimer(kKeepAliveMs);
}

// ---- Timers ----

void SIPRemoteRegistration::ExTimerCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<SIPRemoteRegistration*>(self)->OnExTimer();
}

void SIPRemoteRegistration::KaTimerCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<SIPRemoteRegistration*>(self)->OnKaTimer();
}

void SIPRemoteRegistration::StunTimerCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<SIPRemoteRegistration*>(self)->OnStunTimer();
}

void SIPRemoteRegistration::OnExTimer() {
    if (state == Registering || state == Unregistering) {
        // The first request after a login, an update or a new contact went
        // unanswered: the phone application hears of it now, once.
        ReportRegistered(RC_408);
    }
    if (entity == SIP_PHONE)
        reportOutcome = false;
    switch (state) {
    case Registering:
    case Unregistering:
        if (regtries++ >= kMaxTries) {
            Deactivated("_ExTimerCallback FAILED");
            regtries = 0;
            exTimer->SetTimer(kBackOffMs);
            if (state == Registering) {
                state = Unregistering;
                reRegister = true;
            } else {
                state = Registering;
            }
            return;
        }
        if (state == Registering)
            Register();
        else if (!registrarAddr.empty())
            UnRegister(reRegister, false);
        return;
    case Registered:
        if (natMode == NATSTUN)
            viaSentBy = SIPData();
        Register();
        return;
    default:
        return;
    }
}

void SIPRemoteRegistration::SendKeepAlive() {
    if (sip == nullptr || sip->GetTransport() == nullptr)
        return;
    sip->GetTransport()->SendMessage("\r\n\r\n", sendAddr, PortText(registrarPort), transport);
}

void SIPRemoteRegistration::OnKaTimer() {
    if (transport == SIP_TCP) {
        SendKeepAlive();
        kaTimer->SetTimer(kTCPKeepAliveMs);
        return;
    }
    if (emptyKeepAlive) {
        if (state == Registered)
            SendKeepAlive();
        kaTimer->SetTimer(kKeepAliveMs);
        return;
    }
    if (!regok) {
        TraceCounters("_KaTimerCallback NOT NOW ");
        kaTimer->SetTimer(kKeepAliveMs);
        return;
    }
    if (opttries++ >= kMaxTries) {
        if (entity == SIP_TRUNK) {
            optok = false;
            TraceCounters("_KaTimerCallback FAILED");
            Activation(false);
        }
        opttries = 0;
        kaTimer->SetTimer(kBackOffMs);
        return;
    }
    if (sendAddr.empty())
        return;
    const SIPMethod saved = method;
    method = SIP_OPTIONS;
    Register();
    method = saved;
}

// ---- STUN ----

void SIPRemoteRegistration::StartSTUN() {
    stunBackoff = 1;
    stunTimer->SetTimer(1000);
}

void SIPRemoteRegistration::OnStunTimer() {
    SockAddr server(natAddr.c_str(), natPort);
    if (server.Address() != 0 && sip != nullptr && sip->GetTransport() != nullptr) {
        const SIPData dotted(server.AddressStr());
        SIPStackServices::Trace(
            1, "SIPRemoteRegistration::_StunTimerCallback - address for %s resolved as %s port is %d\n",
            natAddr.c_str(), dotted.c_str(), natPort);
        if (regtries++ >= kMaxTries) {
            regtries = 0;
            Deactivated("_StunTimerCallback FAILED");
        }
        // A Binding Request: type 1, length 0, the magic cookie and 96
        // random bits of transaction id that no one but the server learns,
        // so that no one else can answer it.
        unsigned char request[20] = {0x00, 0x01, 0x00, 0x00};
        static const unsigned char cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        std::memcpy(stunTransactionId, cookie, sizeof cookie);
        SIPStackServices::RandomBytes(stunTransactionId + 4, sizeof stunTransactionId - 4);
        std::memcpy(request + 4, stunTransactionId, sizeof stunTransactionId);
        stunServer = server.In();
        stunPending = true;
        sip->GetTransport()->SendMessage(SIPData(), dotted, PortText(natPort), SIP_UDP, request, sizeof request);
    }
    if (stunBackoff <= kMaxSTUNBackoff)
        stunBackoff *= 2;
    stunTimer->SetTimer(static_cast<unsigned long>(stunBackoff) * 1000);
}

bool SIPRemoteRegistration::AwaitsSTUN(const unsigned char* id) const {
    return natMode == NATSTUN && stunPending && id != nullptr &&
           std::memcmp(id, stunTransactionId, sizeof stunTransactionId) == 0;
}

void SIPRemoteRegistration::STUNResult(const SIPData& address, unsigned short port) {
    if (!stunPending || sip == nullptr || sip->GetTransport() == nullptr)
        return;
    const SIPData server(Dotted(ntohl(stunServer.sin_addr.s_addr)));
    if (sip->GetTransport()->FindTransportConnection(server, PortText(ntohs(stunServer.sin_port)), SIP_UDP) ==
        nullptr) {
        SIPStackServices::Trace(0, "SIPRemoteRegistration::STUNResult no connection to %s: answer ignored\n",
                                server.c_str());
        return;
    }
    stunPending = false;
    regtries = 0;
    natAddr = server;
    stunTimer->Cancel();
    const bool unchanged = !mappedAddr.empty() && mappedAddr == address && mappedPort == port;
    mappedAddr = address;
    mappedPort = port;
    const SIPData hostPort = address + ":" + PortText(port);
    viaSentBy = hostPort;
    const int at = contactUri.Find("@");
    contactUri = (at != SIPData::npos ? contactUri.SubString(0, at + 1) : contactUri + "@") + hostPort;
    reRegister = false;
    if (unchanged)
        Register();
    else
        UnRegister(true, false);
}

// ---- Updates ----

void SIPRemoteRegistration::Update(const Settings& settings) {
    Configure(settings);
    if (capacity == 0) {
        inCalls.clear();
        outCalls.clear();
    }
    if (!displayName.empty() && !registrarAddr.empty()) {
        reportOutcome = true;
        credentialsHeader = HDR_NoHeader;
        freshCredentials_ = false;
        if (entity == SIP_PHONE) {
            reRegister = false;
            Register();
        } else {
            reRegister = true;
            UnRegister(true, false);
        }
    } else if (registrarAddr.empty()) {
        regtries = 0;
        regok = true;
    }
}

void SIPRemoteRegistration::NewContact(const UString& contact) {
    const SIPData text(static_cast<char*>(contact));
    const int at = text.Find("@");
    if (at != SIPData::npos) {
        if (at > 0) {
            user = text.SubString(0, at);
            authUser = user;
        }
        BuildFromTo();
    }
    if (contactOverride.empty())
        contactOverride = SIPData("sip:") + text + ":" + PortText(localPort);
    reportOutcome = true;
    credentialsHeader = HDR_NoHeader;
    freshCredentials_ = false;
    if (entity == SIP_PHONE) {
        reRegister = false;
        Register();
    } else {
        reRegister = true;
        UnRegister(true, false);
    }
}
