/*
 * Keeps the pop-ups of the strip in step with the user's directory entry, in both directions.
 * QuickSettingsUpdate reads the entry, turns its numbers and stored tags into selections and then
 * enables the pop-ups. The two change handlers go the other way: they open a session of their own,
 * read the entry afresh and replace attributes with what the view reports. The remote PSTN number
 * is kept apart from the rest, since it belongs to the phone line's entry and is also held in the
 * phone application. Refused writes and session errors during a change reach the user as notices,
 * while a failed update is only logged.
 */
#include "app/desktop/QuickSettings.h"

#include "app/call/TranslateString.h"
#include "app/desktop/UserDefaults.h"
#include "app/desktop/UserDirectory.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"

#include <cstdlib>
#include <memory>

namespace {

using Item = QuickSettingsView::Item;
using Popup = QuickSettingsView::Popup;

const char* Text(const UString& text) {
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

std::string Value(const LDAPRow& row, const char* name) { return Text(row.Get(name)->value); }

// Text without leading digits, the empty string included, gives 0, so an attribute that is not set
// selects the item tagged 0.
int Decimal(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

// The fixed pop-ups with the user attribute each stores.
struct Fixed {
    Popup popup;
    const char* attribute;
};
const Fixed kFixed[] = {{QuickSettingsView::kFollowMe, "followMe"},
                        {QuickSettingsView::kDND, "doNotDisturb"},
                        {QuickSettingsView::kOutOfOffice, "outOfOffice"}};

}  // namespace

QuickSettings::QuickSettings(QuickSettingsView& view, CPhoneApp& app, UserDefaults& prefs)
    : view_(view), app_(app), prefs_(prefs) {}

// A handler set in the public member takes the text instead of the phone application, not in
// addition to it.
void QuickSettings::Notice(const std::string& text) {
    if (notice) {
        notice(text);
        return;
    }
    UString shown(text.c_str());
    app_.PostDisplayMessage(100, shown);
}

bool QuickSettings::Shown() const { return prefs_.Flag("QuickSettingsEnable") && app_.userClass == 0; }

void QuickSettings::OnQuickSettings() { view_.ShowStrip(Shown()); }

std::vector<Item> QuickSettings::NumberItems(const LDAPRow& user) {
    // The first item carries an empty number, so choosing it clears the stored target, and an
    // empty target finds it at index 0.
    std::vector<Item> items{{TranslateString("None"), std::string()}};
    const struct {
        const char* title;  // null: the number is its own title
        const char* attribute;
    } kNumbers[] = {{"Mobile", "mobileTelephoneNumber"},
                    {"Home", "homeTelephoneNumber"},
                    {nullptr, "spare1TelephoneNumber"},
                    {nullptr, "spare2TelephoneNumber"},
                    {"Assistant", "voicemailAssistantTelephoneNumber"}};
    // Unset numbers get no item. With mobile 100 and first spare 200 the list is None, Mobile
    // (100) and 200 (200), the spare number being its own title.
    for (const auto& number : kNumbers) {
        const std::string value = Value(user, number.attribute);
        if (!value.empty())
            items.push_back({number.title != nullptr ? TranslateString(number.title) : value, value});
    }
    return items;
}

// With duplicates the earlier item wins: if mobile and home are the same number, the mobile item
// is selected.
int QuickSettings::Find(const std::vector<Item>& items, const std::string& number) {
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].number == number)
            return static_cast<int>(i);
    return -1;
}

// The row passed in is assigned only on success, so after a failure the caller still has the one
// it supplied.
bool QuickSettings::ReadUser(LDAPSession& session, LDAPRow& user) {
    LDAPTable rows;
    if (!UserDirectory::Read(session, UserDirectory::Rdn("cn", Text(app_.user_guid)), UserDirectory::kBase,
                             "(objectclass=User)", 1, rows))
        return false;
    user = rows[0];
    return true;
}

// The strip's visibility is settled first and does not depend on the directory. If no session can
// be had, the method returns before touching the pop-ups, which keep their former items and state.
void QuickSettings::QuickSettingsUpdate() {
    OnQuickSettings();
    LDAPRow user;
    try {
        std::unique_ptr<LDAPSession> session;
        if (!app_.ldap_server.IsEmpty())
            session = UserDirectory::Open(app_);
        if (!session || session->client == nullptr) {
            os_print("QuickSettingsUpdate - LDAPSession failed!");
            return;
        }
        // An absent entry leaves every number empty.
        ReadUser(*session, user);
    } catch (const LDAPSessionError&) {
        os_print("QuickSettingsUpdate - LDAPSession failed!");
        return;
    }
    view_.ShowRemotePSTN(app_.remote_pstn_set && app_.userClass == 0);

    const struct {
        Popup popup;
        std::string number;
    } kTargets[] = {{QuickSettingsView::kFollowMeTo, Value(user, "followMeTo")},
                    {QuickSettingsView::kRemotePSTN, Text(app_.remote_pstn)}};
    // Both pop-ups offer the same numbers and differ in the one selected. For a target of 300 and
    // the items None, Mobile (100) and Home (200), Find gives -1, so 300 is appended and selected
    // at index 3.
    for (const auto& target : kTargets) {
        std::vector<Item> items = NumberItems(user);
        int selected = Find(items, target.number);
        // A number that is none of the user's own is an item of its own.
        if (selected < 0 && !target.number.empty()) {
            items.push_back({target.number, target.number});
            selected = static_cast<int>(items.size()) - 1;
        }
        view_.SetNumbers(target.popup, items, selected < 0 ? 0 : selected);
    }
    for (const Fixed& fixed : kFixed)
        view_.SelectTag(fixed.popup, Decimal(Value(user, fixed.attribute)));
    // Enabling comes last, so the user cannot act on a pop-up before it shows what is stored.
    for (int popup = 0; popup < QuickSettingsView::kPopups; ++popup)
        view_.SetEnabled(static_cast<Popup>(popup), true);
}

// All four attributes are written together, whichever pop-up was changed. The entry is therefore
// read first, to supply the value of a fixed pop-up that has no selection.
void QuickSettings::OnQuickSettingsChanged() {
    if (app_.userClass != 0)
        return;
    try {
        std::unique_ptr<LDAPSession> session = UserDirectory::Open(app_);
        if (!session)
            return;
        LDAPRow user;
        if (!ReadUser(*session, user)) {
            os_print("OnQuickSettingsChanged - the user's entry was not found; nothing written");
            return;
        }
        std::string target;
        // Without a selected target the whole change is dropped, since writing an empty one would
        // erase the stored number. Choosing None is different: it succeeds with an empty number.
        if (!view_.SelectedNumber(QuickSettingsView::kFollowMeTo, target)) {
            os_print("OnQuickSettingsChanged - no forwarding target chosen; nothing written");
            return;
        }
        UserDirectory::Values values{{"followMeTo", target}};
        // Each pop-up named here must have a row in kFixed, because the pointer found by the inner
        // loop is used without a null check.
        for (Popup popup : {QuickSettingsView::kDND, QuickSettingsView::kOutOfOffice, QuickSettingsView::kFollowMe}) {
            const Fixed* fixed = nullptr;
            for (const Fixed& f : kFixed)
                if (f.popup == popup)
                    fixed = &f;
            int tag = 0;
            // A pop-up showing none of its items keeps the stored value.
            const std::string value =
                view_.SelectedTag(popup, tag) ? std::to_string(tag) : Value(user, fixed->attribute);
            values.emplace_back(fixed->attribute, value);
        }
        const std::string dn = UserDirectory::Rdn("GUID", Text(app_.user_guid));
        if (UserDirectory::Replace(*session, dn, values) != 0)
            Notice(TranslateString(UserDirectory::kRefused));
    } catch (const LDAPSessionError& error) {
        Notice(error.Text());
    }
}

void QuickSettings::OnQuickSettingsChangedRemotePSTN() {
    if (!app_.remote_pstn_set)
        return;
    try {
        std::unique_ptr<LDAPSession> session = UserDirectory::Open(app_);
        if (!session)
            return;
        LDAPRow user;
        std::string number;
        if (!ReadUser(*session, user) || !view_.SelectedNumber(QuickSettingsView::kRemotePSTN, number)) {
            os_print("OnQuickSettingsChangedRemotePSTN - no entry or no number chosen; nothing written");
            return;
        }
        const std::string line = "cn=1," + std::string(Text(app_.phone_dn));
        // The application's copy is updated only after the directory has accepted the number, so a
        // refused change does not show up as the current one at the next update.
        if (UserDirectory::Replace(*session, line, {{"remotePSTN", number}}) != 0) {
            Notice(TranslateString(UserDirectory::kRefused));
            return;
        }
        app_.remote_pstn = number.c_str();
        // Remote working follows the number the line now holds; its result
        // is not shown.
        UserDirectory::Replace(*session, line, {{"offHookWorking", number.empty() ? "0" : "1"}});
    } catch (const LDAPSessionError& error) {
        Notice(error.Text());
    }
}

void QuickSettings::LoggedOut() {
    // An index of -1 leaves nothing selected, so SelectedNumber reports false until the next
    // update fills the list.
    view_.SetNumbers(QuickSettingsView::kFollowMeTo, {}, -1);
    for (int popup = 0; popup < QuickSettingsView::kPopups; ++popup)
        view_.SetEnabled(static_cast<Popup>(popup), false);
    view_.ShowRemotePSTN(true);
}
