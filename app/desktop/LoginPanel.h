#pragma once
// LoginPanel: the login panel. Logged out it takes an extension and a code
// to log in with; logged in it also lists the departments the user may
// join or leave (his "Capability" entries whose name begins with "_",
// member while "capabilityPercent" is above 0), and its log-out button
// (tag 1) logs him out. A tick in the list is written to the directory at
// once; one the directory does not take is undone and the user told.
//
// Interface thread; owned by the window controller; the department table
// is the phone application's. The code typed is a secret: it goes to the
// phone application's login and is emptied from the panel when the panel
// closes, and it is never logged.

#include <functional>
#include <string>

class CPhoneApp;

class LoginPanelView {
public:
    virtual ~LoginPanelView() = default;
    virtual void ShowPanel() = 0;
    virtual void HidePanel() = 0;
    virtual std::string Extension() = 0;
    virtual std::string Code() = 0;
    virtual void SetExtension(const std::string& text) = 0;
    virtual void SetCode(const std::string& text) = 0;
    virtual void ReloadDepartments() = 0;
};

class LoginPanel {
public:
    // The tag of the panel's log-out button.
    static constexpr int kLogoutTag = 1;

    LoginPanel(LoginPanelView& view, CPhoneApp& app);

    // Reads the departments of a logged-in, unrestricted user, then shows
    // the panel.
    void OnLogin();
    // The table's data source: column "Dept" the department's name without
    // its "_", column "checkbox" "1" for a member and "0" otherwise.
    int NumberOfRows() const;
    std::string ObjectValue(const std::string& column, int row) const;
    // Column "checkbox": the membership changes and is written.
    void SetObjectValue(const std::string& column, int row);
    // Closes the panel: the log-out button logs out, another logs in with
    // the extension and code when both are given.
    void OnLoginDone(int tag);
    void OnLogout();

    // Shows a notice to the user; the phone application's display message
    // (code 100) unless a test sets it.
    std::function<void(const std::string&)> notice;

private:
    void ReadDepartments();
    void Notice(const std::string& text);

    LoginPanelView& view_;
    CPhoneApp& app_;
};
