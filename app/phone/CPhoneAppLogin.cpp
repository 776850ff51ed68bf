// Login and registration: the login state machine on the interface thread,
// the registration steps on the call-control thread (RAS, SIP or the partner
// link), the fail-over between configured call servers and the daily return
// to the first of them.

#include "app/call/CallRecord.h"
#include "app/call/CallRecordTask.h"
#include "app/call/Controller.h"
#include "app/call/GlobalCallMsg.h"
#include "app/call/PALock.h"
#include "app/call/TranslateString.h"
#include "app/partner/PCPartner.h"
#include "app/partner/POTSPartner.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/PAMsg.h"
#include "h323/RasClient.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "sip/sipcall/SIP.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPTransactionServices.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <string>

namespace {

const char* const kStateNames[] = {"LgLoggedOut",   "LgSendLogout", "LgSendLogoutLogin", "LgSendDiscover",
                                   "LgDiscovered", "LgSendLogin",  "LgLoggedIn"};

const char* Text(const UString& s) { return static_cast<const char*>(s); }

// The longest SIP user and password, and the longest registrar address.
constexpr size_t kMaxSipText = 63;
constexpr size_t kMaxSipServer = 31;
// The time the gatekeeper client gives a discovery and a registration.
constexpr int kRasTimeoutMs = 2000;
// How often the daily return is looked at while logged in.
constexpr unsigned long kLoginCheckMs = 300000;
constexpr time_t kDay = 86400;

std::string Cut(const char* text, size_t most) {
    std::string s = text != nullptr ? text : "";
    if (s.size() > most)
        s.resize(most);
    return s;
}

CPhoneApp& App() { return *static_cast<CPhoneApp*>(theApp); }

}  // namespace

const char* CPhoneApp::LoginStateName(int state) {
    return state >= 0 && state <= LgLoggedIn ? kStateNames[state] : "?";
}

// ---- the interface thread -----------------------------------------------------------

void CPhoneApp::PhoneLogin(UString& user, UString& password, bool allowAuto) {
    const LoginState state = login_state.load();
    Trace("PhoneLogin user=%s password=%s allow_auto=%d state=%d", Text(user), Masked(password).c_str(),
          allowAuto ? 1 : 0, static_cast<int>(state));
    if (Controller* c = GetController())
        c->StopLogin();
    SetAudioChannel(headsetState ? 2 : 0);
    // Copies first: the texts may be this application's own members.
    const UString newUser(user);
    const UString newPassword(password);
    login_user = newUser;
    login_password = newPassword;
    allow_auto = allowAuto;
    switch (state) {
    case LgLoggedOut:
        user_locale = "";
        if (pots_partner != nullptr)
            SetLoginState(LgSendLogin);
        else if (!newUser.IsEmpty() || allowAuto)
            SetLoginState(LgSendDiscover);
        break;
    case LgLoggedIn:
        user_name = "";
        user_dn = "";
        user_guid = "";
        user_locale = "";
        SetLoginState(newUser.IsEmpty() ? LgSendLogout : LgSendLogoutLogin);
        break;
    default:
        break;
    }
    PhoneIdle();
}

void CPhoneApp::SetLoginState(LoginState state) {
    const LoginState old = login_state.load();
    Trace("SetLoginState new=%s(%d) old=%s(%d)", LoginStateName(state), static_cast<int>(state),
          LoginStateName(old), static_cast<int>(old));
    CancelDirectoryRetry();
    if (old == LgLoggedIn) {
        DbCleanup();
        if (Controller* c = GetController())
            c->LoggedOut();
        Trace("SetLoginState - cancelling loginCheckTimer");
        tmove = 0;
        if (loginCheckTimer != nullptr)
            loginCheckTimer->Cancel();
    }
    login_state.store(state);
    switch (state) {
    case LgLoggedOut:
        EnterLoggedOut(old);
        break;
    case LgSendLogout:
    case LgSendLogoutLogin:
        if (!servers.empty())
            server_index = 0;
        PostCallThreadLogout();
        break;
    case LgSendDiscover: {
        UString text(TranslateString("Searching for Server..."));
        PostDisplayMessage(1000, text);
        gk_index = 0;
        if (ras_client != nullptr)
            PostCallThreadSendDiscover();
        break;
    }
    case LgDiscovered:
        EnterDiscovered();
        break;
    case LgSendLogin:
        PostCallThreadLogin();
        break;
    case LgLoggedIn:
        EnterLoggedIn();
        break;
    default:
        break;
    }
}

void CPhoneApp::EnterLoggedOut(LoginState old) {
    POTSPartner* link = dynamic_cast<POTSPartner*>(pots_partner);
    // A hot-desking user has gone: the link goes too, and finds the station
    // of the next user when it comes back.
    if (!hotdesk_user.IsEmpty() && link != nullptr)
        PostGlobalCallMsg(new GlobalCallMsg(GlobalCallMsg::DropPartner));
    if (old == LgSendLogoutLogin) {
        if (pots_partner != nullptr)
            pots_partner->Login(login_user, login_password);
        else
            SetLoginState(LgSendDiscover);
    } else if (Controller* c = GetController()) {
        c->StartLogin(old == LgLoggedIn);
    }
    CallRecord::TellPartners([](PartnerServerLink& partner) {
        if (auto* desktop = dynamic_cast<PCPartner*>(&partner))
            desktop->SendNotLoggedIn();
    });
    PhoneIdle();
}

void CPhoneApp::EnterDiscovered() {
    std::vector<DiscoveredGatekeeper> found = Discovered();
    const DiscoveredGatekeeper* chosen = nullptr;
    while (gk_index >= 0 && static_cast<size_t>(gk_index) < found.size()) {
        const DiscoveredGatekeeper& entry = found[static_cast<size_t>(gk_index++)];
        // A gatekeeper that names itself without a "!" is no call server.
        if (!entry.hasId || (!entry.id.empty() && entry.id[0] == L'!')) {
            chosen = &entry;
            break;
        }
    }
    if (chosen == nullptr) {
        if (!servers.empty()) {
            if (Console != nullptr)
                Console->Print("No response from %s *****", Text(gk_host));
            if (++server_index < static_cast<int>(servers.size())) {
                SetLoginState(LgSendDiscover);
                return;
            }
            server_index = 0;
        }
        SetLoginState(LgLoggedOut);
        return;
    }
    gk_address = chosen->address;
    if (!gk_host.IsEmpty())
        gk_address.SetAddress(Text(gk_host));
    std::wcsncpy(gk_id, chosen->id.c_str(), kGatekeeperIdLength);
    gk_id[kGatekeeperIdLength] = 0;
    char dotted[16];
    SetServerAddress(gk_address.AddressStr(dotted));
    // A copy: the call-control thread writes the field too (a partner's login).
    const UString server = ServerAddress();
    Trace("PhoneLogin trying server %s", Text(server));
    SetDirectoryDefaults(Text(server), Text(ldap_user), Text(ldap_password));
    user_guid = "";
    user_name = "";
    user_dn = "";
    extension = "";
    DbFetchPhoneInfo();
    if (login_user.IsEmpty() && allow_auto) {
        if (!cmd_user.IsEmpty() || user_guid.IsEmpty()) {
            SetDirectoryDefaults(Text(server), Text(cmd_user), Text(cmd_password));
            extension = ldap_user;
            user_guid = "";
            login_user = cmd_user;
            login_password = cmd_password;
        } else {
            // The phone names its initial user, who logs in with the phone's
            // GUID as password.
            SetDirectoryDefaults(Text(server), Text(user_guid), Text(phone_guid));
            login_user = user_guid;
            login_password = phone_guid;
        }
    } else {
        user_guid = "";
        SetDirectoryDefaults(Text(server), Text(login_user), Text(login_password));
        if (!login_user.IsEmpty() && !login_password.IsEmpty())
            extension = ldap_user;
    }
    // The station has just registered without a user, and the phone's entry
    // still names none: registering again would only repeat that, at once and
    // for ever. The registration stands; the login timer tries again later.
    const bool againWithoutUser = registered_without_user_ && login_user.IsEmpty();
    registered_without_user_ = false;
    if (againWithoutUser) {
        Trace("PhoneLogin - registered with %s without a user; no user to log in", Text(server));
        SetLoginState(LgLoggedOut);
        return;
    }
    SetLoginState(LgSendLogin);
}

void CPhoneApp::EnterLoggedIn() {
    try {
        if (Controller* c = GetController())
            c->StopLogin();
        OnHookChange();
        if (page_displayed == PgLogin)
            PhoneIdle();
        DbFetchUserInfo();
        DbFetchPhoneInfo();
        Welcome(gk_id_text);
        CallRecord::TellPartners([](PartnerServerLink& partner) {
            if (auto* desktop = dynamic_cast<PCPartner*>(&partner))
                desktop->SendLoggedInAs();
        });
        if (Controller* c = GetController())
            c->LoggedIn();
        directory_retry_ms = 0;
        StartDailyReturn();
    } catch (const char* text) {
        DirectoryFailedAtLogin(text != nullptr ? text : "");
    } catch (const std::exception& e) {
        DirectoryFailedAtLogin(e.what());
    }
}

// The registration stands; only the directory could not be read. It is
// read again from the same server after a growing pause, rather than
// registering anew, which the gatekeeper client would refuse and which
// would move the station to the next server.
void CPhoneApp::DirectoryFailedAtLogin(const char* text) {
    if (Console != nullptr)
        Console->Print("SetLoginState::ERROR=%s", text);
    login_state.store(LgSendLogin);
    directory_retry_ms = directory_retry_ms == 0 ? kDirectoryRetryFirstMs : directory_retry_ms * 2;
    if (directory_retry_ms > kDirectoryRetryMostMs)
        directory_retry_ms = kDirectoryRetryMostMs;
    Trace("SetLoginState - reading the directory of %s again in %u ms", Text(ServerAddress()), directory_retry_ms);
    if (directoryRetryTimer == nullptr) {
        directoryRetryTimer = new OSTimerTrigger(0, 1);
        directoryRetryTimer->SetCallback(_DirectoryRetry, reinterpret_cast<OSObj*>(this), nullptr, 0);
    }
    directoryRetryTimer->SetTimer(directory_retry_ms);
}

void CPhoneApp::CancelDirectoryRetry() {
    if (directoryRetryTimer != nullptr)
        directoryRetryTimer->Cancel();
}

void CPhoneApp::_DirectoryRetry(OSObj* app, void*, unsigned long) {
    auto* self = reinterpret_cast<CPhoneApp*>(app);
    self->directoryRetryTimer->Cancel();
    if (self->login_state.load() == LgSendLogin)
        self->SetLoginState(LgLoggedIn);
}

void CPhoneApp::StartDailyReturn() {
    if (gktime == 0 || loginCheckTimer == nullptr)
        return;
    const time_t now = wall_clock();
    if (tmove == 0) {
        tm local{};
        localtime_r(&now, &local);
        local.tm_hour = static_cast<int>(gktime / 100);
        local.tm_min = static_cast<int>(gktime % 100);
        local.tm_sec = 0;
        local.tm_isdst = -1;
        tmove = mktime(&local);
        if (tmove <= now)
            tmove += kDay;
    }
    Trace("SetLoginState - setting loginCheckTimer, tmove %ld, tnow %ld", static_cast<long>(tmove),
          static_cast<long>(now));
    loginCheckTimer->SetTimer(kLoginCheckMs);
}

void CPhoneApp::LoginCheckTimer() {
    // Re-armed for the next period from this one's end.
    if (loginCheckTimer != nullptr)
        loginCheckTimer->Clear();
    if (tmove == 0 || servers.empty() || server_index == 0)
        return;
    const time_t now = wall_clock();
    Trace("LoginCheckTimer - tmove %ld, tnow %ld", static_cast<long>(tmove), static_cast<long>(now));
    if (now >= tmove)
        SetLoginState(LgSendLogoutLogin);
}

void CPhoneApp::OnRasRegistered() {
    if (pots_partner != nullptr) {
        SetLoginState(LgLoggedIn);
        return;
    }
    if (login_user.IsEmpty()) {
        // The phone's entry is read again from the same gatekeeper, and its
        // user, if it names one now, logs in.
        if (gk_index > 0)
            --gk_index;
        registered_without_user_ = true;
        SetLoginState(LgDiscovered);
        return;
    }
    // A user who is not the phone's own is logged out after the user's idle
    // time.
    if (login_user == user_guid)
        CallRecord::StopIdleTimer();
    else
        CallRecord::StartIdleTimer();
    SetServerIdText(gk_id);
    SetLoginState(LgLoggedIn);
}

void CPhoneApp::OnRasUnregistered() {
    UString none;
    OnRasUnregistered(none);
}

// A reason comes only with a refusal the user must see (the gatekeeper's
// security denial); it is shown while the login waits for its answer.
void CPhoneApp::OnRasUnregistered(const UString& reason) {
    const LoginState state = login_state.load();
    if (!reason.IsEmpty() && (state == LgSendLogin || state == LgSendLogoutLogin)) {
        UString text(reason);
        PostDisplayMessage(20000, text);
    }
    CallRecord::StopIdleTimer();
    if (pots_partner != nullptr) {
        SetLoginState(LgLoggedOut);
        return;
    }
    if (login_state.load() == LgSendLogin) {
        if (servers.empty()) {
            SetLoginState(LgDiscovered);
            return;
        }
        login_user = "";
        if (Console != nullptr)
            Console->Print("Unregistered from %s - trying next server *****", Text(gk_host));
        if (++server_index < static_cast<int>(servers.size())) {
            SetLoginState(LgSendDiscover);
            return;
        }
        server_index = 0;
        SetLoginState(LgLoggedOut);
        return;
    }
    if (!servers.empty()) {
        // The user of a change of user logs in next; any other login starts
        // afresh. Without the user the new login would register without one
        // again and again.
        if (login_state.load() != LgSendLogoutLogin)
            login_user = "";
        if (Console != nullptr)
            Console->Print("Unregistered from %s - trying first server *****", Text(gk_host));
        server_index = 0;
    }
    SetLoginState(LgLoggedOut);
}

void CPhoneApp::Welcome(UString& gatekeeperId) {
    std::string id = Text(gatekeeperId);
    if (!id.empty() && id[0] == '!')
        id.erase(0, 1);
    const size_t slash = id.find('/');
    const std::string system = id.substr(0, slash);
    std::string supplier;
    if (slash != std::string::npos) {
        size_t rest = slash;
        while (rest < id.size() && id[rest] == '/')
            ++rest;
        supplier = id.substr(rest);
    }
    UString text(TranslateString("Welcome to"));
    text += "\n";
    text += system.c_str();
    text += "\n";
    text += TranslateString("Supplied by ");
    text += supplier.c_str();
    text += "\n";
    text += TranslateString("User: ");
    text += user_name;
    text += " ";
    text += TranslateString("Extension: ");
    text += extension;
    PostDisplayMessage(20001, text);
    Trace("%s", Text(text));
}

std::vector<CPhoneApp::DiscoveredGatekeeper> CPhoneApp::Discovered() {
    std::lock_guard<std::mutex> lock(discovered_lock_);
    return discovered_;
}

void CPhoneApp::SetDiscovered(std::vector<DiscoveredGatekeeper> found) {
    std::lock_guard<std::mutex> lock(discovered_lock_);
    discovered_ = std::move(found);
}

// The gatekeeper client reports the end of a discovery on the call-control
// thread, which owns its list of gatekeepers: the list is copied there, so
// that the interface thread never reads the client's own.
void CPhoneApp::PostRasDiscovered() {
    if (ras_client != nullptr && cr_task != nullptr && OSTask::GetCurrentTask() == cr_task) {
        std::vector<DiscoveredGatekeeper> found;
        for (const auto& gk : ras_client->Found())
            found.push_back({gk->address, gk->id, gk->hasId});
        SetDiscovered(std::move(found));
    }
    PostPAMsg(new PAMsg(PAMsg::RasDiscovered));
}

// ---- the call-control thread ------------------------------------------------------------

// What the registration steps read, copied into the message when it is
// posted on the interface thread.
namespace {

enum LoginArg {
    kArgUser,
    kArgPassword,
    kArgCmdUser,
    kArgCmdPassword,
    kArgAllowAuto,
    kArgServer,
    kArgGatekeeper,
    kArgGatekeeperPort,
    kArgGatekeeperId,
};
enum DiscoverArg { kArgServerIndex };

}  // namespace

void CPhoneApp::PostCallThreadLogin() { PostGlobalCallMsg(MakeLoginMsg()); }

void CPhoneApp::PostCallThreadSendDiscover() {
    auto* msg = new GlobalCallMsg(GlobalCallMsg::SendDiscover);
    msg->args[kArgServerIndex].Format("%d", server_index);
    PostGlobalCallMsg(msg);
}

GlobalCallMsg* CPhoneApp::MakeLoginMsg() {
    auto* msg = new GlobalCallMsg(GlobalCallMsg::Login);
    msg->args[kArgUser] = login_user;
    msg->args[kArgPassword] = login_password;
    msg->args[kArgCmdUser] = cmd_user;
    msg->args[kArgCmdPassword] = cmd_password;
    msg->args[kArgAllowAuto] = allow_auto ? "1" : "0";
    msg->args[kArgServer] = ServerAddress();
    char dotted[16];
    msg->args[kArgGatekeeper] = gk_address.AddressStr(dotted);
    msg->args[kArgGatekeeperPort].Format("%u", static_cast<unsigned>(gk_address.Port()));
    msg->args[kArgGatekeeperId] = gk_id;
    return msg;
}

void CPhoneApp::OnGlobalCallMsg(GlobalCallMsg& msg) {
    CallRecordTask::ValidateThread();
    switch (msg.id) {
    case GlobalCallMsg::Login:
        LoginOnCallThread(msg);
        break;
    case GlobalCallMsg::Logout:
        OnCallThreadLogout();
        break;
    case GlobalCallMsg::SendDiscover:
        DiscoverOnCallThread(static_cast<int>(std::strtol(Text(msg.args[kArgServerIndex]), nullptr, 10)));
        break;
    case GlobalCallMsg::DropPartner:
        if (auto* link = dynamic_cast<POTSPartner*>(pots_partner))
            link->DisconnectIndication(OSIO::ReasonClosed, 0);
        break;
    case GlobalCallMsg::SIPContact:
        if (SIP::sipd != nullptr) {
            if (SIPRemoteRegistration* phone = SIP::sipd->GetRemoteRegistration(SIP_PHONE, nullptr, msg.args[1])) {
                ForgetSIPContact();
                phone->NewContact(msg.args[0]);
            }
        }
        break;
    default:
        break;
    }
}

void CPhoneApp::OnCallThreadSendDiscover() { DiscoverOnCallThread(server_index); }

void CPhoneApp::OnCallThreadLogin() {
    std::unique_ptr<GlobalCallMsg> msg(MakeLoginMsg());
    LoginOnCallThread(*msg);
}

void CPhoneApp::DiscoverOnCallThread(int index) {
    CallRecordTask::ValidateThread();
    if (!servers.empty()) {
        if (index < 0 || index >= static_cast<int>(servers.size()))
            index = 0;
        SockAddr server = servers[static_cast<size_t>(index)];
        char dotted[16];
        gk_host = server.AddressStr(dotted);
        gk_port = server.Port();
        if (Console != nullptr)
            Console->Print("CPhoneApp::OnCallThreadSendDiscover - trying gatekeeper %s:%hu - *****", Text(gk_host),
                           gk_port);
    }
    if (ras_client == nullptr)
        return;
    const UString alias(hardware_id);
    if (gk_host.IsEmpty()) {
        ras_client->FindGatekeeper(static_cast<wchar_t*>(alias), kRasTimeoutMs, nullptr);
        return;
    }
    SockAddr target(Text(gk_host), gk_port);
    ras_client->FindGatekeeper(static_cast<wchar_t*>(alias), kRasTimeoutMs, &target);
}

void CPhoneApp::LoginOnCallThread(GlobalCallMsg& msg) {
    CallRecordTask::ValidateThread();
    const bool automatic = msg.args[kArgUser].IsEmpty() && msg.args[kArgAllowAuto] == "1";
    if (pots_partner != nullptr) {
        if (automatic)
            pots_partner->Login(msg.args[kArgCmdUser], msg.args[kArgCmdPassword]);
        else
            pots_partner->Login(msg.args[kArgUser], msg.args[kArgPassword]);
        return;
    }
    if (use_sip) {
        std::string user = Text(msg.args[kArgUser]);
        std::string password = Text(msg.args[kArgPassword]);
        if (user.empty()) {
            user = "noName";
            password = SIPTransactionServices::placeholderPassword.c_str();
        }
        user = Cut(user.c_str(), kMaxSipText);
        password = Cut(password.c_str(), kMaxSipText);
        const std::string server = Cut(Text(msg.args[kArgServer]), kMaxSipServer);
        Trace("OnCallThreadLogin SIP user=%s password=%s server=%s", user.c_str(), Masked(password.c_str()).c_str(),
              server.c_str());
        ForgetSIPContact();
        SIP::AddPhone(UString(hardware_id), Text(hardware_id), user.c_str(), server.c_str(), server.c_str(),
                      user.c_str(), password.c_str(), 5060, sip_port, false, false, false, false, Text(nat_address),
                      nat_port, nat_address.IsEmpty() ? 0 : 1, _OnSIPRegistered);
        std::fill(password.begin(), password.end(), '\0');
        return;
    }
    if (ras_client == nullptr) {
        os_print("OnCallThread Ras Failed");
        PostRasUnregistered(nullptr);
        return;
    }
    // The PBX takes the user and the password from the terminal alias.
    UString alias(msg.args[kArgUser]);
    alias += "@";
    alias += hardware_id;
    alias += "/";
    alias += msg.args[kArgPassword];
    const unsigned long port = std::strtoul(Text(msg.args[kArgGatekeeperPort]), nullptr, 10);
    SockAddr gatekeeper(Text(msg.args[kArgGatekeeper]), static_cast<unsigned short>(port));
    const UString id(msg.args[kArgGatekeeperId]);
    const wchar_t* gatekeeperId = id.IsEmpty() ? nullptr : static_cast<wchar_t*>(id);
    ReplaceStandingRegistration();
    if (ras_client->Register(gatekeeper, gatekeeperId, static_cast<wchar_t*>(alias), Text(hardware_id),
                             kRasTimeoutMs) == nullptr) {
        os_print("OnCallThread Ras Failed");
        PostRasUnregistered(nullptr);
    }
}

// A registration made without a user still stands when that user's login
// follows it; the gatekeeper client takes a new registration only once the
// old one is gone. Its going is part of this login, not news for the login
// state machine, which would take it for a refusal.
void CPhoneApp::ReplaceStandingRegistration() {
    if (ras_client == nullptr || ras_client->GetState() == RasClient::Unregistered)
        return;
    Trace("OnCallThreadLogin - replacing the registration that stands");
    replacing_registration_.store(true);
    ras_client->Unregister();
    replacing_registration_.store(false);
}

// The phone registration's contact is this application's own (the user's
// extension at the station). The registration outlives a logout and keeps
// the first contact it was given; a login, and a new contact, replace the
// last user's.
void CPhoneApp::ForgetSIPContact() {
    if (SIP::sipd == nullptr)
        return;
    if (SIPRemoteRegistration* phone = SIP::sipd->GetRemoteRegistration(SIP_PHONE, nullptr, UString(hardware_id)))
        phone->contactOverride = SIPData();
}

void CPhoneApp::OnCallThreadLogout() {
    CallRecordTask::ValidateThread();
    if (auto* link = dynamic_cast<POTSPartner*>(pots_partner)) {
        link->Logout();
        return;
    }
    if (use_sip) {
        SIP::RemovePhone(UString(hardware_id), _OnSIPUnregistered);
        return;
    }
    if (ras_client != nullptr)
        ras_client->Unregister();
}

void CPhoneApp::_OnSIPRegistered(UString name, int outcome) { App().OnSIPRegistered(name, outcome); }
void CPhoneApp::_OnSIPUnregistered(UString name, int outcome) { App().OnSIPUnregistered(name, outcome); }

void CPhoneApp::OnSIPRegistered(UString, int outcome) {
    SIPRegisterOutcome(outcome);
    if (outcome == RC_200)
        PostRasRegistered();
    else
        PostRasUnregistered(nullptr);
}

void CPhoneApp::OnSIPUnregistered(UString, int outcome) {
    SIPRegisterOutcome(outcome);
    PostRasUnregistered(nullptr);
}

// A registrar that refuses the credentials (403) is a security denial; one
// that does not answer (408) is not, and the login moves on to the next
// server without a notice.
void CPhoneApp::SIPRegisterOutcome(int outcome) {
    const LoginState state = login_state.load();
    if (state != LgSendLogin && state != LgSendLogoutLogin)
        return;
    if (outcome == RC_403) {
        UString text(TranslateString("Security Access Denial"));
        PostDisplayMessage(20000, text);
    }
}
