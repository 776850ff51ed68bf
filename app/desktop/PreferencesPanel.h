#pragma once
// PreferencesPanel: the preferences of the partner link, the hot-desk login,
// the proxy and the manager account. Plain settings go to the user
// defaults; the hot-desk code, the partner login code and the manager
// password go to the Secret Service only: when it cannot take them, the
// panel says so, stays open and stores them nowhere else.
//
// Interface thread; owned by the window controller; opened with open(),
// never run as a nested event loop.

#include <QDialog>

#include <map>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class UserDefaults;

class PreferencesPanel : public QDialog {
    Q_OBJECT
public:
    PreferencesPanel(UserDefaults& prefs, QWidget* parent);

    // Fills the fields from the defaults and the Secret Service, then shows
    // the panel.
    void open() override;
    // Stores what the fields hold; false, with the reason shown, when a
    // secret could not be stored.
    bool Save();
    // The alternate call server is not used in mobility.
    void SetAltGkEnabled(bool enabled);

    QLineEdit* Field(const std::string& key);
    QCheckBox* mobility = nullptr;
    QLabel* status = nullptr;

private:
    QLineEdit* AddField(class QFormLayout* form, const char* key, const char* label, bool secret);

    UserDefaults& prefs_;
    std::map<std::string, QLineEdit*> fields_;
    // The secrets as the panel found them, so that only a changed one is
    // stored.
    std::map<std::string, std::string> loaded_;
};
