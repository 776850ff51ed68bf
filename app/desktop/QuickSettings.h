#pragma once
// QuickSettings: the strip of pop-ups at the foot of the main window through
// which the logged-in user sets his availability: do not disturb, out of
// office, the forwarding mode and target, and the remote PSTN number of the
// phone's line. The pop-ups show the user's directory record as last read;
// a change is written to the directory at once. Only users of class 0 see
// and use the strip, and only while the user default "QuickSettingsEnable"
// is set.
//
// Interface thread; owned by the window controller; it does not own the
// view, the phone application or the defaults. The directory operations
// block the thread while they run.

#include "app/desktop/QuickSettingsView.h"

#include <functional>
#include <string>
#include <vector>

class CPhoneApp;
class LDAPRow;
class UserDefaults;

class QuickSettings {
public:
    QuickSettings(QuickSettingsView& view, CPhoneApp& app, UserDefaults& prefs);

    // Shows the strip for a user of class 0 while "QuickSettingsEnable" is
    // set, else hides it.
    void OnQuickSettings();
    // Reads the user's record and fills and enables the five pop-ups.
    void QuickSettingsUpdate();
    // Writes forwarding target, do not disturb, out of office and
    // forwarding mode as the pop-ups show them.
    void OnQuickSettingsChanged();
    // Writes the phone line's remote PSTN number and its working flag.
    void OnQuickSettingsChangedRemotePSTN();
    // After logout: no forwarding targets, every pop-up disabled, the remote
    // PSTN pop-up shown.
    void LoggedOut();

    // The number items for a record: "None" first, then the user's mobile,
    // home, spare and assistant numbers that are set.
    static std::vector<QuickSettingsView::Item> NumberItems(const LDAPRow& user);
    // The index of the first item with that number; -1 for none.
    static int Find(const std::vector<QuickSettingsView::Item>& items, const std::string& number);

    // Shows a notice to the user; the phone application's display message
    // (code 100) unless a test sets it.
    std::function<void(const std::string&)> notice;

private:
    bool Shown() const;
    // The user's record as the strip reads it; false (with why) when it
    // cannot be read or there is none.
    bool ReadUser(class LDAPSession& session, LDAPRow& user);
    void Notice(const std::string& text);

    QuickSettingsView& view_;
    CPhoneApp& app_;
    UserDefaults& prefs_;
};
