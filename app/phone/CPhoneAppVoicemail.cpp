// The voicemail page's message view: its mode, the header (name, number,
// local time), and the detail text composed from the caller's directory
// entry and the notes kept on it, or the web page of the message or the
// entry, which always wins over the detail text.
//
// A message GUID from a call's signal text is used only when it has the
// shape of one; a message's web page opens only when it is http, https or
// about:blank; a directory failure while composing the view is logged and
// leaves the view as it was.

#include "app/call/CallMsg.h"
#include "app/call/CallRecord.h"
#include "app/call/CallRecordLookup.h"
#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPTable.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <strings.h>

namespace {

constexpr int kBase = 0;
constexpr int kOneLevel = 1;
constexpr int kSubtree = 2;

const char* Text(const UString& s) { return static_cast<const char*>(s); }


// The last value read of an attribute of the row.
std::string Last(const LDAPRow& row, const char* name) {
    std::string value;
    OSListIterator it(const_cast<OSIndirectList*>(&row.fields));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        const auto* field = static_cast<LDAPField*>(o);
        if (strcasecmp(Text(field->name), name) == 0)
            value = Text(field->value);
    }
    return value;
}

bool HasValue(const LDAPRow& row, const char* name, const char* value) {
    OSListIterator it(const_cast<OSIndirectList*>(&row.fields));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        const auto* field = static_cast<LDAPField*>(o);
        if (strcasecmp(Text(field->name), name) == 0 && strcasecmp(Text(field->value), value) == 0)
            return true;
    }
    return false;
}

// A UTC time stamp ("YYYYMMDDhhmmss") as local "hh:mm d/m/yyyy"; the fields
// it does not give stay 0, and a text without a year is shown as read.
std::string LocalTime(const char* utc) {
    unsigned short f[6] = {0, 0, 0, 0, 0, 0};
    std::sscanf(utc != nullptr ? utc : "", "%04hu%02hu%02hu%02hu%02hu%02hu", &f[0], &f[1], &f[2], &f[3], &f[4],
                &f[5]);
    struct tm t {};
    t.tm_year = f[0] - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    if (f[0] != 0) {
        const time_t when = timegm(&t);
        localtime_r(&when, &t);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d %d/%d/%4d", t.tm_hour, t.tm_min, t.tm_mday, t.tm_mon + 1,
                  t.tm_year + 1900);
    return text;
}

// The rows of the session's running search.
LDAPTable Found(LDAPSession& session, int result) {
    LDAPTable rows;
    if (result == 0)
        rows.Fetch(session, true, false);
    return rows;
}

// The message pages the view may load.
bool MayOpen(const char* url) {
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0 ||
           strncasecmp(url, "about:blank", 11) == 0;
}

}  // namespace

void CPhoneApp::VmSetMode(VmMode mode) {
    vmMode = mode;
    if (mode >= VmWebPage && mode <= VmGreeting)
        if (Controller* c = GetController())
            c->VmSetButtons();
}

void CPhoneApp::VmInit() {
    vmMode = VmNone;
    vm_name = "";
    vm_number = "";
    vm_url = "";
    vm_detail = "";
    vm_datetime = "";
    if (Controller* c = GetController())
        c->VmSetButtons();
}

void CPhoneApp::VmAssertNotes() {
    Controller* c = GetController();
    if (c == nullptr)
        return;
    if (vm_url.IsEmpty()) {
        c->VmDetail(false, Text(vm_detail));
        UString blank("about:blank");
        c->VmSetURL(true, blank);
    } else {
        c->VmDetail(true, "");
        c->VmSetURL(false, vm_url);
    }
}

void CPhoneApp::VmUpdate() {
    Controller* c = GetController();
    if (c == nullptr)
        return;
    const std::string header =
        std::string(Text(vm_name)) + "\n" + Text(vm_number) + "\n" + LocalTime(Text(vm_datetime));
    c->VmInfo(false, header.c_str());
    if (!vm_url.IsEmpty()) {
        VmAssertNotes();
        c->VmSetButtons();
        return;
    }
    try {
        LDAPSession session(nullptr, Text(ldap_server), BindName(Text(ldap_user)).c_str(), Text(ldap_password));
        if (session.lastResult != 0 || session.client == nullptr)
            return;
        if (!vm_guid.IsEmpty()) {
            if (!IsGuid(vm_guid)) {
                os_print("CPhoneApp::VmUpdate - the message GUID is not a GUID, not looked up");
            } else {
                const std::string base = std::string("GUID=") + Text(vm_guid);
                LDAPTable message = Found(
                    session, session.Search(base.c_str(), kBase, "(objectclass=Message)", nullptr, 0, 1, 0, 0));
                if (message.GetRowCount() > 0) {
                    const LDAPRow& row = message[0];
                    vm_name = Last(row, "name").c_str();
                    vm_url = Last(row, "url").c_str();
                    vm_number = Last(row, "telephoneNumber").c_str();
                    vm_datetime = Last(row, "datetimeUTC").c_str();
                }
            }
        }
        if (vm_url.IsEmpty() && !vm_number.IsEmpty())
            ReadCaller(session);
    } catch (const LDAPSessionError& e) {
        os_print("CPhoneApp::VmUpdate - ERROR=%s", e.Text());
        return;
    } catch (const std::exception& e) {
        os_print("CPhoneApp::VmUpdate - ERROR=%s", e.what());
        return;
    }
    VmAssertNotes();
    c->VmSetButtons();
}

// The caller's directory entry by number: the detail lines, its web page,
// and for a contact the notes kept on it, the note read last first.
void CPhoneApp::ReadCaller(LDAPSession& session) {
    UString escaped;
    escaped.SlashHex(Text(vm_number));
    const std::string filter = std::string("(GlobalAmbiguousNumber=") + Text(escaped) + ")";
    LDAPTable entries = Found(session, session.Search("", kSubtree, filter.c_str(), nullptr, 0, 1, 0, 0));
    if (entries.GetRowCount() == 0)
        return;
    const LDAPRow& entry = entries[0];
    const std::string dn = Last(entry, "dn");
    std::string detail;
    // The call's detail lines, but the name is preceded by the entry's
    // object class.
    for (int i = 0; i < CallRecordLookup::kDetailCount; ++i) {
        const CallRecordLookup::DetailLine& line = CallRecordLookup::kDetailLines[i];
        const std::string value = Last(entry, line.attribute);
        if (value.empty())
            continue;
        detail += i == 0 ? Last(entry, "objectclass") + ": " : line.label;
        detail += value + "\n";
    }
    UString pageTemplate(Last(entry, "URL").c_str());
    if (!pageTemplate.IsEmpty()) {
        // The template's message codes stand for the message viewed.
        message_name = vm_name;
        message_number = vm_number;
        ParseURL(vm_url, pageTemplate, true);
    }
    if (HasValue(entry, "objectclass", "Contact")) {
        LDAPTable notes =
            Found(session, session.Search(dn.c_str(), kOneLevel, "(ObjectClass=Note)", nullptr, 0, 0, 0, 0));
        std::string text;
        for (int i = 0; i < notes.GetRowCount(); ++i)
            text = Last(notes[i], "comment") + " - " + Last(notes[i], "originator") + " - " +
                   Last(notes[i], "dateTime") + "\n" + text;
        detail += text;
    }
    vm_detail = detail.c_str();
}

void CPhoneApp::VmAction(LDAPRow* row, const char* action) {
    Controller* c = GetController();
    if (row != nullptr && strcasecmp(Text((*row)["messageType"].value), "sms") != 0) {
        UString none;
        if (Text((*row)["messageId"].value)[0] == '\0') {
            UString number((*row)["telephoneNumber"].value);
            PhoneDial(none, number, none);
        } else {
            UString mailbox((*row)["mailbox"].value);
            UString service((std::string("!CollectMsg-") + Text((*row)["messageId"].value)).c_str());
            PhoneDial(mailbox, none, service);
            PageNext(PgVoicemailCall);
        }
        return;
    }
    VmSetMode(VmWebPage);
    if (page_displayed != PgVoicemail) {
        PageNext(PgVoicemail);
        VmSetMode(VmWebPage);
    }
    if (row != nullptr) {
        vm_msgurl = (*row)["url"].value;
        const std::string header = std::string(Text((*row)["name"].value)) + "\n" +
                                   Text((*row)["telephoneNumber"].value) + "\n" +
                                   LocalTime(Text((*row)["datetimeUTC"].value));
        if (c != nullptr)
            c->VmInfo(false, header.c_str());
    }
    if (!vm_msgurl.IsEmpty() && !MayOpen(Text(vm_msgurl))) {
        os_print("CPhoneApp::VmAction - the message page is not a web page, not opened");
        return;
    }
    const std::string url = std::string(Text(vm_msgurl)) + "&a=" + (action != nullptr ? action : "");
    UString page(url.c_str());
    if (c != nullptr) {
        c->VmDetail(true, "");
        c->VmSetURL(false, page);
    }
    Trace("VmAction setting url to: %s", url.c_str());
}

void CPhoneApp::VmClearCalls() {
    {
        PALock lock("VmClearCalls");
        OSListIterator it(&call_list);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* call = static_cast<CallRecord*>(o);
            if (Text(call->destination)[0] != '!')
                continue;
            call->TraceCR("VmClearCalls - clearing %s", Text(call->destination));
            CallRecord::PostCallMessage(call, CallMsg::Delete, nullptr, nullptr, nullptr, nullptr, 0);
        }
    }
    vmMode = VmNone;
    PostUpdateDisplay(nullptr);
}

void CPhoneApp::VmForwardInit() {
    include_groups = false;
    // The sheet's field starts empty, and so does its search.
    search_text = "";
    if (Controller* c = GetController())
        c->VmForwardSetTypeAhead("");
    DirFillList();
}

void CPhoneApp::VmForwardFillList() {
    include_groups = true;
    DirFillList();
}
