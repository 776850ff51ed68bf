// The phone's and the user's settings from the PBX directory, the clean-up
// of the user's data at logout, the public address of a PBX module and the
// search for the station a hot-desking user sits at.
//
// Every value that reaches a filter is escaped, and a GUID is used in a
// name or a filter only when it has the shape of one.

#include "app/call/Controller.h"
#include "app/call/GlobalCallMsg.h"
#include "app/call/PALock.h"
#include "app/call/PAMsgLock.h"
#include "app/call/SpeedDialEntry.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/PAMsg.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPClient.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "ldap/LDAPTable.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <strings.h>

namespace {

constexpr char kNoGuid[] = "00000000-0000-0000-0000-000000000000";
// The search scopes with the values LDAP gives them: the base entry alone, its direct children, or
// the base with everything below it.
constexpr int kBase = 0;
constexpr int kOneLevel = 1;
constexpr int kSubtree = 2;
// The microphone gain a phone's "model" value must reach to be one.
constexpr int kLeastModelGain = 1001;

const char* Text(const UString& s) { return static_cast<const char*>(s); }

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
bool IsAnyCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Reads leading digits and stops at the first other character, so "12,5" gives 12, and text
// without digits gives 0. ScreenSaverParams depends on both.
int Decimal(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// "(name=" value ")" with the value escaped for a filter.
std::string Filter(const char* name, const char* value) {
    // In a filter, characters such as '*' and ')' have a meaning of their own. Escaping makes a
    // serial or number that contains one match as plain text.
    UString escaped;
    escaped.SlashHex(value);
    return std::string("(") + name + "=" + Text(escaped) + ")";
}

// One search for at most one entry on a session or a client: true when an
// entry is current.
template <typename Directory>
bool SearchOne(Directory& directory, const std::string& base, int scope, const std::string& filter,
               const char* const* attributes) {
    // Search reports success as 0, which is turned into true here. The cast is there because
    // Search takes its attribute list as a plain char**; the list itself ends with a null pointer.
    return directory.Search(base.c_str(), scope, filter.c_str(), const_cast<char**>(attributes), 0, 1, 0, 0) == 0;
}

// Calls take(name, value) for every value of the current entry; the number
// of values.
template <typename Directory, typename Take>
int EachValue(Directory& directory, Take take) {
    // An attribute with several values arrives once per value under the same name, so a callback
    // that simply assigns keeps the last one. Null names and values become "", which lets
    // callbacks compare them without a test.
    int n = 0;
    char* name = nullptr;
    char* value = nullptr;
    for (int more = directory.FirstAttribute(name, value); more != 0; more = directory.NextAttribute(name, value)) {
        take(name != nullptr ? name : "", value != nullptr ? value : "");
        ++n;
    }
    return n;
}

// "a,b,c": decimal fields, the missing or zero ones given their default.
void ScreenSaverParams(const char* text, int* idle, int* start, int* end) {
    // "300,,900" gives idle 300, start 2200 and end 900: the second field is read from ",900",
    // where no digit comes first, and so falls back to its default. A text with fewer commas
    // leaves the remaining fields at 0, which also selects the defaults.
    int fields[3] = {0, 0, 0};
    const char* p = text;
    for (int& field : fields) {
        field = Decimal(p);
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    *idle = fields[0] != 0 ? fields[0] : 600;
    *start = fields[1] != 0 ? fields[1] : 2200;
    *end = fields[2] != 0 ? fields[2] : 700;
}

const char* const kUserAttributes[] = {
    "GUID", "objectclass", "cn", "description", "locale", "syslocale", "loginIdleTime", "voicemailAccessCode",
    "telephoneNumber", "homeTelephoneNumber", "mobileTelephoneNumber", "spare1TelephoneNumber",
    "spare2TelephoneNumber", "followMe", "doNotDisturb", "callWaiting", "contactMode", "outOfOffice",
    "outOfOfficeMsg", "userClass", "restrictGroups", "userDisplayPref", "smsEnabled", "smsOriginator", "homePage",
    "currentHome", "company", "departmentVoicemail", "departmentVoicemail2", "departmentVoicemail3",
    "departmentVoicemail4", "departmentVoicemail5", "departmentVoicemail6", "departmentVoicemail7",
    "departmentVoicemail8", "parkSlotOffset", "parkSlotBase", "remoteWorkingCode", "editMode", "disableSystemLNR",
    nullptr};

// The mailbox slot of a "departmentVoicemail" attribute: 0 for the first,
// 1 to 7 for "departmentVoicemail2" to "8"; -1 for any other name.
int DepartmentIndex(const char* name) {
    // "departmentVoicemail3" leaves "3", and '3' - '1' is slot 2. A suffix of "1", "9" or "10"
    // gives -1, so UserEntry::Take stores such an attribute as an ordinary field.
    static constexpr char kPrefix[] = "departmentVoicemail";
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0)
        return -1;
    const char* rest = name + sizeof kPrefix - 1;
    if (*rest == 0)
        return 0;
    if (rest[1] == 0 && rest[0] >= '2' && rest[0] <= '8')
        return rest[0] - '1';
    return -1;
}

}  // namespace

// Accepts exactly 36 characters: hex digits in groups of 8, 4, 4, 4 and 12, with dashes at indexes
// 8, 13, 18 and 23. Braces and blanks are refused, and null is allowed as input. A text that
// passes holds no comma, equals sign or bracket, so it can stand in a directory name unescaped.
bool CPhoneApp::IsGuid(const char* text) {
    if (text == nullptr || std::strlen(text) != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// A name found in bind_dns is replaced by the name mapped to it; any other is used for the bind as
// given, and null becomes an empty name.
std::string CPhoneApp::BindName(const char* name) const {
    const std::string plain = name != nullptr ? name : "";
    const auto mapped = bind_dns.find(plain);
    return mapped != bind_dns.end() ? mapped->second : plain;
}

// ---- the phone ---------------------------------------------------------------------

bool CPhoneApp::DbFetchPhoneInfo() {
    // At least one of the three keys must be known, since ReadPhoneEntries finds the phone by
    // them.
    if (phone_guid.IsEmpty() && phone_dn.IsEmpty() && phone_serial.IsEmpty())
        return false;
    // Reset before connecting, so that after a failed read, or for a phone whose line entry has no
    // remotePSTN, no value from an earlier fetch remains.
    remote_pstn = "";
    remote_pstn_set = false;
    try {
        LDAPSession session(nullptr, Text(ldap_server), BindName(guest_user.c_str()).c_str(), guest_password.c_str());
        if (session.client == nullptr || session.lastResult != 0)
            return false;
        // Keeps the phone's own address as seen on this connection, in host byte order. It is
        // stored before the entries are read, so UpdateSIPContact has it even when no phone entry
        // is found.
        local_address = static_cast<uint32_t>(session.client->Connection().LocalIP_h());
        return ReadPhoneEntries(session);
    } catch (const std::exception& e) {
        Trace("DbFetchPhoneInfo - %s", e.what());
        return false;
    }
}

// Finds the phone's entry, takes its settings, then looks for its first user and its line entry.
// The searches share one session and each replaces the current entry, so what is needed later is
// copied first.
bool CPhoneApp::ReadPhoneEntries(LDAPSession& session) {
    const std::string serialFilter = Filter("PhoneSerialNumber", Text(phone_serial));
    if (!phone_serial.IsEmpty() && SearchOne(session, "", kSubtree, serialFilter, nullptr)) {
        const char* name = session.CurrentObject();
        const char* comma = std::strchr(name, ',');
        // The serial number is found on an entry below the phone, so the first part of its name is
        // cut off: "cn=1,GUID=x" leaves "GUID=x". A name without a comma clears phone_dn, and the
        // search goes on by GUID or at the root.
        phone_dn = comma != nullptr ? comma + 1 : "";
    }
    bool found;
    if (!phone_dn.IsEmpty())
        found = SearchOne(session, Text(phone_dn), kBase, "(objectClass=*)", nullptr);
    else if (IsGuid(phone_guid))
        found = SearchOne(session, "", kSubtree, Filter("GUID", Text(phone_guid)), nullptr);
    else
        found = SearchOne(session, "", kBase, phone_serial.IsEmpty() ? "(objectClass=*)" : serialFilter, nullptr);
    if (!found)
        return false;
    const std::string name = session.CurrentObject();
    bool typeSeen = false;
    UString guid;
    UString description;
    // Starts as the default, so a phone without a partnerLoginCode still gets a code.
    // ReadLineEntry may replace it afterwards with the line's own. The type likewise starts from
    // the present phone_type and survives a missing typeOfPhone.
    UString code(default_partner_code.c_str());
    int type = phone_type;
    const int values = EachValue(session, [&](const char* attribute, const char* value) {
        if (Is(attribute, "GUID")) {
            guid = value;
        } else if (Is(attribute, "description")) {
            description = value;
        } else if (Is(attribute, "typeOfPhone")) {
            type = Decimal(value);
            typeSeen = true;
        } else if (Is(attribute, "partnerLoginCode")) {
            code = value;
        }
    });
    // An entry that yields no values counts as not found. Nothing has been stored from it yet,
    // because the values are still in locals.
    if (values == 0)
        return false;
    phone_dn = name.c_str();
    if (!guid.IsEmpty())
        phone_guid = guid;
    if (!description.IsEmpty())
        phone_description = description;
    phone_type = type;
    SetPhonePartnerCode(code);
    // Just a phone with a serial number and no known user takes one from the directory: the user
    // whose initialPhone is this phone. A user_guid that is already set is left alone.
    if (!phone_serial.IsEmpty() && user_guid.IsEmpty() && IsGuid(phone_guid)) {
        static const char* const guidOnly[] = {"GUID", nullptr};
        if (SearchOne(session, "cn=Users", kOneLevel, Filter("initialPhone", Text(phone_guid)), guidOnly)) {
            EachValue(session, [&](const char* attribute, const char* value) {
                if (Is(attribute, "GUID") && IsGuid(value))
                    user_guid = value;
            });
        }
    }
    // The line's settings are in the entry "cn=1" directly below the phone. When there is none,
    // the result depends on whether the phone's entry gave a typeOfPhone; with a line entry it is
    // true.
    if (!IsGuid(phone_guid) ||
        !SearchOne(session, std::string("cn=1,GUID=") + Text(phone_guid), kBase, "(objectclass=*)", nullptr))
        return typeSeen;
    ReadLineEntry(session);
    return true;
}

void CPhoneApp::ReadLineEntry(LDAPSession& session) {
    EachValue(session, [&](const char* attribute, const char* value) {
        if (Is(attribute, "partnerLoginCode")) {
            SetPhonePartnerCode(UString(value));
        } else if (Is(attribute, "password")) {
            phone_password = value;
        } else if (Is(attribute, "remotePSTN")) {
            remote_pstn = value;
            remote_pstn_set = true;
        } else if (Is(attribute, "model")) {
            // The value is a gain from 1001 up: "1000" is passed over and "1001" sets both handset
            // and headset.
            const int gain = Decimal(value);
            if (gain >= kLeastModelGain) {
                micGain[kHandset] = gain;
                micGain[kHeadset] = gain;
                Trace("DbFetchPhoneInfo -  Setting Mic Volume to %d", gain);
            }
        } else if (Is(attribute, "proxyServerAddress")) {
            Trace("proxyServerAddress %s\n", value);
        } else if (Is(attribute, "proxyServerPort")) {
            Trace("proxyServerPort %s\n", value);
        } else if (Is(attribute, "screenSaverMode")) {
            screenSaverMode = Decimal(value);
            // The mode and the parameters may arrive in either order. Each branch tells the
            // controller after storing its part, so the last call is made with both in place.
            if (controller != nullptr)
                controller->SetScreenSaver(screenSaverMode);
            Trace("screenSaverMode %s\n", value);
        } else if (Is(attribute, "screenSaverParams") && *value != 0) {
            Trace("screenSaverParams %s\n", value);
            ScreenSaverParams(value, &screenSaverIdle, &screenSaverStart, &screenSaverEnd);
            Trace("idle %d start %d end %d\n", screenSaverIdle, screenSaverStart, screenSaverEnd);
            if (controller != nullptr)
                controller->SetScreenSaver(screenSaverMode);
        }
    });
}

// The code desktop partners present is read by their links under PALock.
void CPhoneApp::SetPhonePartnerCode(const UString& code) {
    // Held just for the assignment; a link reading the code gets the old or the new one, not a
    // mixture.
    PALock lock("SetPhonePartnerCode");
    phone_partner_code = code;
}

void CPhoneApp::OnUpdatePhone() {
    DbFetchPhoneInfo();
    if (Controller* c = GetController())
        c->OnUpdatePhone();
}

// ---- the user ----------------------------------------------------------------------

void CPhoneApp::OnUpdateUser() {
    // An update that arrives outside LgLoggedIn is dropped, so it cannot load a user's settings
    // into a phone nobody is logged in to.
    if (login_state.load() == LgLoggedIn)
        DbFetchUserInfo();
}

bool CPhoneApp::DbFetchUserInfo() {
    if (user_guid.IsEmpty() && extension.IsEmpty())
        return false;
    // ApplyUser leaves a member as it is when its attribute is missing. These four are cleared
    // first, so values of the previous user or fetch do not live on.
    parkSlotOffset = 0;
    parkSlotBase = 0;
    userClass = 0;
    restrictGroups = 0;
    bool isUser = false;
    {
        // A failed connect or bind leaves through the session's exception.
        LDAPSession session(nullptr, Text(ldap_server), BindName(Text(ldap_user)).c_str(), Text(ldap_password));
        if (session.client != nullptr && session.lastResult == 0)
            isUser = ReadUserEntry(session);
    }
    // Runs after the session has closed, whether or not the user was found, since extension may be
    // known from elsewhere. An exception from the session skips it and passes to the caller.
    UpdateSIPContact();
    return isUser;
}

// Searches by user_guid if there is one, else by extension, and collects the whole entry before
// storing any of it. The later steps read what ApplyUser has stored, so it must come first. False
// means that no user's settings were applied.
bool CPhoneApp::ReadUserEntry(LDAPSession& session) {
    std::string filter;
    if (!user_guid.IsEmpty()) {
        // A user_guid of the wrong shape ends the search; it does not fall back to the extension,
        // which might belong to somebody else.
        if (!IsGuid(user_guid)) {
            Trace("DbFetchUserInfo - the user's GUID %s is no GUID; not searched", Text(user_guid));
            SetSpeakerButton();
            return false;
        }
        filter = Filter("GUID", Text(user_guid));
    } else {
        filter = Filter("GlobalTelephoneNumber", Text(extension));
    }
    if (!SearchOne(session, "", kSubtree, filter, kUserAttributes)) {
        SetSpeakerButton();
        return false;
    }
    // Copied now, because the name is used after the entry's values have been walked through.
    const std::string dn = session.CurrentObject();
    // The values wait here because objectclass can arrive after them. Not until all have been seen
    // is it known whether they may be applied.
    UserEntry user;
    bool isUser = false;
    const int values = EachValue(session, [&](const char* attribute, const char* value) {
        if (IsAnyCase(attribute, "objectclass")) {
            // Any of the entry's classes may be the user's.
            if (IsAnyCase(value, "User"))
                isUser = true;
            return;
        }
        user.Take(attribute, value);
    });
    if (values == 0) {
        SetSpeakerButton();
        return false;
    }
    if (!isUser) {
        // Whatever the entry is, its settings are not the user's.
        Trace("DbFetchUserInfo Phone is not bound to a user!");
        return false;
    }
    ApplyUser(dn, user);
    if (homePage.IsEmpty())
        homePage = default_home_page.c_str();
    UString page;
    // ParseURL is given a copy of the home page and writes its result to page, so homePage keeps
    // the text read from the directory for the next time.
    UString tmpl(homePage);
    ParseURL(page, tmpl, false);
    PostURL(page, false);
    ReadUserModules(session);
    PostUpdateAllMessages(false);
    SetSpeakerButton();
    return true;
}

// Sorts each value into a department's slot or the named fields. A repeated attribute overwrites
// the earlier value, so the last one counts.
void CPhoneApp::UserEntry::Take(const char* attribute, const char* value) {
    const int department = DepartmentIndex(attribute);
    if (department >= 0) {
        departments[department] = value;
        return;
    }
    fields[attribute] = value;
}

// The user's texts are read by the partner links under PALock.
void CPhoneApp::ApplyUser(const std::string& dn, UserEntry& user) {
    // Both helpers leave the member untouched when the entry lacks the attribute. A present but
    // empty value is stored: it empties a text and makes a number 0.
    auto text = [&](const char* name, UString& into) {
        auto it = user.fields.find(name);
        if (it != user.fields.end())
            into = it->second.c_str();
    };
    auto number = [&](const char* name, int& into) {
        auto it = user.fields.find(name);
        if (it != user.fields.end())
            into = Decimal(it->second.c_str());
    };
    // Held until the function returns, so a partner link sees either the old user's texts or the
    // new ones, not some of each.
    PALock lock("DbFetchUserInfo");
    user_dn = dn.c_str();
    text("GUID", user_guid);
    text("cn", user_name);
    text("description", user_description);
    text("locale", user_locale);
    text("syslocale", syslocale);
    number("loginIdleTime", loginIdleTime);
    text("telephoneNumber", extension);
    text("voicemailAccessCode", voicemailAccessCode);
    text("homeTelephoneNumber", homeTelephoneNumber);
    text("mobileTelephoneNumber", mobileTelephoneNumber);
    text("spare1TelephoneNumber", spare1TelephoneNumber);
    text("spare2TelephoneNumber", spare2TelephoneNumber);
    number("followMe", followMe);
    number("doNotDisturb", doNotDisturb);
    number("callWaiting", callWaitingMode);
    number("contactMode", contactMode);
    number("editMode", editMode);
    number("viewMode", viewMode);
    text("remoteWorkingCode", remoteWorkingCode);
    // The user's remoteWorkingCode fills partner_code just when none is set; a code that is
    // already there wins.
    if (partner_code.IsEmpty() && !remoteWorkingCode.IsEmpty())
        partner_code = remoteWorkingCode;
    number("outOfOffice", outOfOffice);
    text("outOfOfficeMsg", outOfOfficeMsg);
    number("userClass", userClass);
    number("restrictGroups", restrictGroups);
    number("userDisplayPref", userDisplayPref);
    number("smsEnabled", smsEnabled);
    text("smsOriginator", smsOriginator);
    auto lnr = user.fields.find("disableSystemLNR");
    // The attribute says "disable" and the member says "enabled", so the sense is turned round:
    // "1" gives false, "0" gives true. Without the attribute systemLNR stays as it was.
    if (lnr != user.fields.end())
        systemLNR = Decimal(lnr->second.c_str()) == 0;
    text("homePage", homePage);
    text("currentHome", user_home);
    auto company = user.fields.find("company");
    if (company != user.fields.end()) {
        user_company = company->second.c_str();
        // The joined string lives until the end of this statement, so the pointer from c_str() is
        // still good during the assignment.
        company_suffix = company->second == kNoGuid ? "" : (",GUID=" + company->second).c_str();
    }
    for (int i = 0; i < kMailboxes; ++i) {
        if (!user.departments[i].empty())
            mailboxes[i].guid = user.departments[i].c_str();
    }
    number("parkSlotOffset", parkSlotOffset);
    number("parkSlotBase", parkSlotBase);
}

// The speed dials, the module list, the departments' names and home
// modules and the home modules' addresses.
void CPhoneApp::ReadUserModules(LDAPSession& session) {
    // The order counts. DbFetchDepartmentInfo fills department_home, and the second loop needs it
    // to find each department's server; user_home and the mailbox GUIDs come from ApplyUser.
    DbFetchUserSpeedDials(&session);
    DbFetchLumenoModule(session);
    for (int i = 0; i < kMailboxes; ++i)
        DbFetchDepartmentInfo(&session, i);
    DbFetchHomeModule(&session, Text(user_home), home_server);
    for (int i = 0; i < kMailboxes; ++i) {
        const UString& guid = mailboxes[i].guid;
        if (!guid.IsEmpty() && !(guid == kNoGuid))
            DbFetchHomeModule(&session, Text(department_home[i]), department_server[i]);
    }
}

// A configured host makes the search needless and leaves the list alone. Otherwise the list is
// emptied first, so a failed search ends with no modules instead of old ones. The result is true
// on every path and tells nothing about success.
bool CPhoneApp::DbFetchLumenoModule(LDAPSession& session) {
    if (!lumeno_host.IsEmpty())
        return true;
    if (lumeno_modules == nullptr)
        lumeno_modules = &own_modules_;
    lumeno_modules->Flush();
    static const char* const attributes[] = {"cn", "ipAddress", nullptr};
    if (session.Search("cn=Modules", kOneLevel, "(moduleType=20)", const_cast<char**>(attributes), 0, 10, 0, 0) == 0)
        lumeno_modules->Fetch(session, true, false);
    return true;
}

// Returns true whatever happens, so one department that is missing or has no valid GUID does not
// stop the others. The search runs on a child of the caller's session, and the name and home
// change just when the entry supplies them.
bool CPhoneApp::DbFetchDepartmentInfo(LDAPSession* session, int index) {
    if (session == nullptr || index < 0 || index >= kMailboxes)
        return true;
    const UString guid(mailboxes[index].guid);
    if (!IsGuid(guid))
        return true;
    LDAPSession child(session);
    if (!SearchOne(child, std::string("GUID=") + Text(guid), kBase, "(objectClass=*)", nullptr))
        return true;
    EachValue(child, [&](const char* attribute, const char* value) {
        if (Is(attribute, "currentHome"))
            department_home[index] = value;
        else if (Is(attribute, "cn"))
            mailboxes[index].name = value;
    });
    return true;
}

// False means a null session, an ill-formed GUID or a child session that failed. True does not
// promise a new address: if no module entry or no values are found, address keeps what it held.
bool CPhoneApp::DbFetchHomeModule(LDAPSession* session, const char* moduleGuid, UString& address) {
    if (session == nullptr || !IsGuid(moduleGuid))
        return false;
    LDAPSession child(session);
    if (child.lastResult != 0)
        return false;
    if (!SearchOne(child, std::string("GUID=") + moduleGuid, kBase, "(objectClass=Module)", nullptr))
        return true;
    UString ip;
    const int values = EachValue(child, [&](const char* attribute, const char* value) {
        if (Is(attribute, "ipAddress"))
            ip = value;
    });
    if (values == 0)
        return true;
    // A module without an ipAddress is taken to be the directory server itself. Any other address
    // goes through PublicIPAddress, which may open a further session.
    address = ip.IsEmpty() ? ldap_server : PublicIPAddress(Text(ip));
    return true;
}

// Does nothing until SIP is in use, an extension is known and DbFetchPhoneInfo has stored the
// local address. The contact is the extension, an "@" and that address in dotted form.
void CPhoneApp::UpdateSIPContact() {
    if (!use_sip || extension.IsEmpty() || local_address == 0)
        return;
    auto* msg = new GlobalCallMsg(GlobalCallMsg::SIPContact);
    // Four numbers of up to three digits, three dots and the closing zero make exactly 16.
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", local_address >> 24, (local_address >> 16) & 0xFF,
                  (local_address >> 8) & 0xFF, local_address & 0xFF);
    msg->args[0] = extension;
    msg->args[0] += "@";
    msg->args[0] += dotted;
    msg->args[1] = hardware_id;
    // The SIP stack runs on the call-control thread; the contact goes there.
    PostGlobalCallMsg(msg);
}

// ---- logout -------------------------------------------------------------------------

void CPhoneApp::DbCleanup() {
    // Everything is emptied before the controller is told, because its redraws below would
    // otherwise show the former user's speed dials, messages and calls once more.
    std::vector<std::unique_ptr<SpeedDialEntry>> none;
    ReplaceSpeedDials(none);
    msgs_messages.Flush();
    msgs_calllist.Flush();
    if (Controller* c = GetController()) {
        c->BuildSpeedDialGroups();
        c->UpdateSpeedDials(false);
        c->UpdatePickups();
        c->MsgsRedisplay();
        c->RedialRedisplay();
    }
}

// ---- public addresses of modules ------------------------------------------------------

UString CPhoneApp::PublicIPAddress(const char* privateAddress) {
    // Each way of failing gives back the address as it came in, so callers need no error path.
    // Without a proxy server or an audio partner no translation is wanted, and neither the cache
    // nor the directory is asked.
    const std::string given = privateAddress != nullptr ? privateAddress : "";
    if (proxy_server.IsEmpty() && !audio_partner)
        return UString(given.c_str());
    {
        // The cache has its own lock because FindHotDesk comes here from outside the interface
        // thread. It is held for the scan and for the append further down, not during the
        // directory search, so a slow server does not block other lookups.
        std::lock_guard<std::mutex> lock(public_addresses_lock_);
        for (const auto& entry : public_addresses_) {
            if (entry.first == given)
                return UString(entry.second.c_str());
        }
    }
    std::string result = given;
    try {
        LDAPSession session(nullptr, "", BindName(guest_user.c_str()).c_str(), guest_password.c_str());
        if (session.client == nullptr || session.lastResult != 0) {
            Trace("PublicIPAddress - Cannot connect to %s", Text(gk_host));
            return UString(given.c_str());
        }
        static const char* const guidOnly[] = {"GUID", nullptr};
        if (!SearchOne(session, "", kSubtree, Filter("ModuleIPAddress", given.c_str()), guidOnly))
            return UString(given.c_str());
        // The first search finds the module by its private address; the public one is in the entry
        // "cn=1" below it, which takes a second search.
        const std::string search = std::string("cn=1,") + session.CurrentObject();
        Trace("PublicIPAddress search=%s", search.c_str());
        static const char* const wanted[] = {"GUID", "publicIPAddress", nullptr};
        if (!SearchOne(session, search, kBase, "(objectclass=*)", wanted))
            return UString(given.c_str());
        EachValue(session, [&](const char* attribute, const char* value) {
            if (!IsAnyCase(attribute, "publicIPAddress") || *value == 0)
                return;
            std::lock_guard<std::mutex> lock(public_addresses_lock_);
            // Just a public address that was found is remembered. After a failure the next call
            // asks the directory again, so a server that was out of reach for a moment does no
            // lasting harm.
            public_addresses_.emplace_back(given, value);
            result = value;
        });
    } catch (const std::exception& e) {
        Trace("PublicIPAddress - Cannot connect to %s (%s)", Text(gk_host), e.what());
        return UString(given.c_str());
    }
    return UString(result.c_str());
}

// ---- hot desk ---------------------------------------------------------------------------

bool CPhoneApp::FindHotDesk(UString& user, UString& code) {
    // Works in two stages. As guest it learns the user's GUID and the module the user is
    // registered on; then it binds there as the user, with the code, and reads the station's
    // address and port. It runs off the interface thread, so members go through PALock or a posted
    // message.
    const unsigned short port = LDAPSettings::Port();
    std::string userGuid;
    std::string locationGuid;
    std::string serverAddress;
    {
        LDAPClient guest(Text(gk_host), port, nullptr, 0);
        if (guest.BindState() != LDAPClient::kConnected)
            return false;
        if (guest.SimpleBind(BindName(guest_user.c_str()).c_str(), guest_password.c_str()) != 0) {
            Trace("FindHotDesk - Cannot connect to %s", Text(gk_host));
            return false;
        }
        static const char* const who[] = {"GUID", "location", nullptr};
        if (!SearchOne(guest, "", kSubtree, Filter("GlobalTelephoneNumber", Text(user)), who)) {
            Trace("FindHotDesk - Cannot find user %s on %s (possible not V3)", Text(user), Text(gk_host));
            return false;
        }
        Trace("FindHotDesk search=%s id=%s found=%s", Text(user), Masked(code).c_str(), guest.CurrentObject());
        EachValue(guest, [&](const char* attribute, const char* value) {
            if (Is(attribute, "GUID"))
                userGuid = value;
            else if (Is(attribute, "location"))
                locationGuid = value;
        });
        // Both GUIDs are checked here because they go into filters below, and the user's also into
        // an entry name.
        if (!IsGuid(locationGuid.c_str()) || !IsGuid(userGuid.c_str())) {
            Trace("FindHotDesk - Cannot find user location for %s on %s", Text(user), Text(gk_host));
            return false;
        }
        static const char* const where[] = {"cn", "ipAddress", nullptr};
        if (!SearchOne(guest, "", kSubtree, Filter("GUID", locationGuid.c_str()), where)) {
            Trace("FindHotDesk - Cannot find users server for %s on %s", Text(user), Text(gk_host));
            return false;
        }
        const std::string location = guest.CurrentObject();
        EachValue(guest, [&](const char* attribute, const char* value) {
            if (Is(attribute, "ipAddress"))
                serverAddress = value;
            else if (Is(attribute, "cn"))
                Trace("FindHotDesk - found current location cn=%s dn=%s", value, location.c_str());
        });
    }
    // The guest connection has closed with its block by now, and PublicIPAddress may open its own
    // session.
    const UString mapped = PublicIPAddress(serverAddress.c_str());
    UString proxy;
    // The proxy changes just when one is in use and the address really was translated. Otherwise
    // it stays empty, which OnHotDeskFound takes as "keep the present one".
    if (!proxy_server.IsEmpty() && !(mapped == serverAddress.c_str()))
        proxy = mapped;
    Trace("FindHotDesk - binding to users server of %s", Text(mapped));
    LDAPClient home(Text(mapped), port, nullptr, 0);
    if (home.BindState() != LDAPClient::kConnected)
        return false;
    // This bind is also the check of the user's code: a wrong one ends the search here, before any
    // member has been changed.
    if (home.SimpleBind(BindName(Text(user)).c_str(), Text(code)) != 0)
        return false;
    static const char* const registration[] = {"ipAddress", "controlPort", nullptr};
    const std::string object = std::string("(&(objectclass=*)") + Filter("object", userGuid.c_str()) + ")";
    if (!SearchOne(home, "cn=Registrations", kSubtree, object, registration)) {
        Trace("FindHotDesk - Cant find RegistrationRecord for %s", userGuid.c_str());
        return false;
    }
    std::string partnerHost;
    int partnerPort = 0;
    EachValue(home, [&](const char* attribute, const char* value) {
        if (Is(attribute, "ipAddress"))
            partnerHost = value;
        else if (Is(attribute, "controlPort"))
            partnerPort = Decimal(value);
    });
    UString partnerCode;
    {
        PALock lock("FindHotDesk");
        partnerCode = partner_code;
    }
    // A partner code that is already set is kept; the user's remoteWorkingCode is fetched just
    // when there is none. The lock above covers the copy alone and is not held during this search.
    if (partnerCode.IsEmpty()) {
        static const char* const codes[] = {"cn", "remoteWorkingCode", "loginAccessCode", nullptr};
        if (SearchOne(home, "cn=" + userGuid, kBase, "(objectclass=User)", codes)) {
            EachValue(home, [&](const char* attribute, const char* value) {
                if (Is(attribute, "remoteWorkingCode"))
                    partnerCode = value;
            });
        }
    }
    {
        // The partner link connects from these at once, on this thread.
        PALock lock("FindHotDesk");
        partner_host = partnerHost.c_str();
        // A port that is missing, negative or too large, such as 0 or 70000, leaves partner_port
        // as it was and is not cut down to 16 bits.
        if (partnerPort > 0 && partnerPort <= 65535)
            partner_port = static_cast<unsigned short>(partnerPort);
        partner_code = partnerCode;
    }
    Trace("FindHotDesk - found potAddr=%s potsPort=%d partnerCode=%s", partnerHost.c_str(), partnerPort,
          Masked(partnerCode).c_str());
    // What the interface thread keeps of the user goes there.
    auto* msg = new PAMsg(PAMsg::HotDeskFound);
    // The slots are a fixed agreement with the receiver: the user's GUID in 0, the proxy in 1. The
    // message is not touched again after the post.
    msg->text[0] = userGuid.c_str();
    msg->text[1] = proxy;
    PostPAMsg(msg);
    return true;
}

// Takes over the result on the interface thread. With user_guid set, the next DbFetchUserInfo
// looks for this user by GUID and no longer by extension.
void CPhoneApp::OnHotDeskFound(UString& userGuid, UString& proxy) {
    user_guid = userGuid;
    hotdesk_guid = userGuid;
    if (!proxy.IsEmpty())
        proxy_server = proxy;
}
