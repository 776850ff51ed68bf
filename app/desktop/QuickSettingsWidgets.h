#pragma once
// QuickSettingsWidgets: the quick-settings strip at the foot of the main
// window, below the pages: pop-ups for do not disturb, out of office, the
// forwarding mode and target and the line's remote PSTN number, each item
// carrying its tag or number as its data. A choice the user makes is
// written at once (QuickSettings).
//
// Interface thread; a child of the window, which owns it; it owns the
// strip's logic.

#include "app/desktop/QuickSettings.h"
#include "app/desktop/QuickSettingsView.h"

#include <QWidget>

#include <memory>

class CPhoneApp;
class QComboBox;
class QLabel;
class UserDefaults;

class QuickSettingsWidgets : public QWidget, public QuickSettingsView {
    Q_OBJECT
public:
    QuickSettingsWidgets(CPhoneApp& app, UserDefaults& prefs, QWidget* parent);
    ~QuickSettingsWidgets() override;

    QuickSettings& Logic() { return *logic_; }
    QComboBox* Box(QuickSettingsView::Popup popup) { return popups_[popup]; }

    // ---- QuickSettingsView
    void ShowStrip(bool shown) override;
    void SetNumbers(QuickSettingsView::Popup popup, const std::vector<Item>& items, int selected) override;
    bool SelectedNumber(QuickSettingsView::Popup popup, std::string& number) override;
    void SelectTag(QuickSettingsView::Popup popup, int tag) override;
    bool SelectedTag(QuickSettingsView::Popup popup, int& tag) override;
    void SetEnabled(QuickSettingsView::Popup popup, bool enabled) override;
    void ShowRemotePSTN(bool shown) override;

    QLabel* quickRemotePSTNTitle = nullptr;

private:
    QComboBox* AddPopup(QuickSettingsView::Popup popup, const char* name, const char* title, class QHBoxLayout* row);

    QComboBox* popups_[kPopups] = {};
    std::unique_ptr<QuickSettings> logic_;
};
