/*
 * Keeps the department list and the login fields of a panel in step with the phone application and
 * the directory. Opening the panel reads the user's capability entries into the application's
 * department table, drops those that are not departments and has the view reload; the view then
 * pulls its cells back through NumberOfRows and ObjectValue. A tick goes the other way, through
 * SetObjectValue into the table row and the directory. Closing the panel posts a login or a logout
 * to the application. No rows are held here, so the table is the one shared state.
 */
#include "app/desktop/LoginPanel.h"

#include "app/call/TranslateString.h"
#include "app/desktop/UserDirectory.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"

#include <cstdlib>
#include <vector>

namespace {

const char* Text(const UString& text) {
    // The conversion can give a null pointer; the empty string in its place lets callers index or
    // parse the result without a check.
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

// An empty or non-numeric value parses as 0, which counts as not being a member.
int Percent(const LDAPRow& row) {
    return static_cast<int>(std::strtol(Text(row.Get("capabilityPercent")->value), nullptr, 10));
}

// The most departments the panel lists.
constexpr int kMostDepartments = 50;

}  // namespace

LoginPanel::LoginPanel(LoginPanelView& view, CPhoneApp& app) : view_(view), app_(app) {}

void LoginPanel::Notice(const std::string& text) {
    if (notice) {
        notice(text);
        return;
    }
    UString shown(text.c_str());
    app_.PostDisplayMessage(100, shown);
}

void LoginPanel::OnLogin() {
    app_.department_table.Flush();
    if (app_.login_state.load() == PhoneAppServices::LgLoggedIn && app_.restrictGroups == 0)
        ReadDepartments();
    view_.ShowPanel();
}

void LoginPanel::ReadDepartments() {
    try {
        std::unique_ptr<LDAPSession> session = UserDirectory::Open(app_);
        if (!session)
            return;
        UserDirectory::Read(*session, UserDirectory::Rdn("cn", Text(app_.user_guid)), UserDirectory::kOneLevel,
                            "(objectclass=Capability)", kMostDepartments, app_.department_table);
    } catch (const LDAPSessionError& error) {
        os_print("OnLogin::ERROR=%s", error.Text());
    }
    // Only capabilities named with "_" are departments.
    std::vector<LDAPRow*> others;
    // The rows to drop are gathered first and removed in a second pass, so the list does not
    // change under the iterator. A row with an empty capability has '\0' as its first character
    // and is dropped too.
    OSListIterator it(&app_.department_table.rows);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (Text(static_cast<LDAPRow*>(o)->Get("capability")->value)[0] != '_')
            others.push_back(static_cast<LDAPRow*>(o));
    for (LDAPRow* row : others) {
        // The row is taken off the list before it is deleted, so the list never holds a dangling
        // pointer.
        app_.department_table.rows.Remove(row);
        delete row;
    }
    view_.SetExtension(std::string());
    view_.SetCode(std::string());
    view_.ReloadDepartments();
}

int LoginPanel::NumberOfRows() const { return app_.department_table.GetRowCount(); }

std::string LoginPanel::ObjectValue(const std::string& column, int row) const {
    if (row < 0 || row >= NumberOfRows())
        return std::string();
    const LDAPRow& department = app_.department_table[row];
    if (column == "Dept") {
        const std::string name = Text(department.Get("capability")->value);
        // Drops the leading "_", so "_Sales" is shown as "Sales"; the empty check is needed
        // because substr(1) throws on an empty string.
        return name.empty() ? name : name.substr(1);
    }
    if (column == "checkbox")
        return Percent(department) > 0 ? "1" : "0";
    return std::string();
}

void LoginPanel::SetObjectValue(const std::string& column, int row) {
    LDAPRow* department = app_.department_table.At(row);
    if (column != "checkbox" || department == nullptr)
        return;
    // The sign holds the membership and the size holds the share: 40 becomes -40 on leaving, and
    // -40 becomes 40 on coming back. The old value is kept for the rollback below.
    const int old = Percent(*department);
    // A member leaves keeping his share, and comes back with it; 0 stays 0.
    const std::string share = std::to_string(-old);
    department->Field("capabilityPercent", "%s", share.c_str());
    // Stays false when there is no session, when the directory refuses and when an exception is
    // thrown, so all three end in putting the old value back.
    bool written = false;
    try {
        if (std::unique_ptr<LDAPSession> session = UserDirectory::Open(app_)) {
            const std::string dn = UserDirectory::Rdn("GUID", Text(department->Get("GUID")->value));
            written = UserDirectory::Replace(*session, dn, {{"capabilityPercent", share}}) == 0;
            if (!written)
                Notice(TranslateString(UserDirectory::kRefused));
        }
    } catch (const LDAPSessionError& error) {
        Notice(error.Text());
    }
    // The list shows what the directory holds.
    if (!written)
        department->Field("capabilityPercent", "%d", old);
    view_.ReloadDepartments();
}

void LoginPanel::OnLoginDone(int tag) {
    view_.HidePanel();
    // Both texts are copied out before the code field is emptied; in the other order the login
    // would get an empty code.
    UString extension(view_.Extension().c_str());
    UString code(view_.Code().c_str());
    // The code is not kept in the panel once it has been used.
    view_.SetCode(std::string());
    if (tag == kLogoutTag) {
        UString none;
        UString noCode;
        app_.PostPhoneLogin(none, noCode, true);
    } else if (!extension.IsEmpty() && !code.IsEmpty()) {
        app_.PostPhoneLogin(extension, code, true);
    }
}

// Posts the same empty pair as the panel's log-out button, but with false as the last argument,
// and leaves the panel as it is.
void LoginPanel::OnLogout() {
    UString none;
    UString noCode;
    app_.PostPhoneLogin(none, noCode, false);
}
