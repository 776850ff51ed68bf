#pragma once
// mac60Controller: the window controller of the desktop program. It owns
// the main window with its pages (the idle page, the call page with the
// call information, and the voicemail message, each with its web view; the
// tab view, the call page and the alert drawer are CallPageWidgets'), the
// seven toolbars and
// their item prototypes, the menus, the floating-text panel, the busy-lamp
// panel, the preferences panel, the user defaults and the controller
// (mController) through which the phone application reaches the window. It
// starts the phone application when the window is set up (AwakeFromNib),
// shuts it down when the window closes, and bridges the interface thread's
// kernel triggers onto the window's event loop: its TransferServer posts
// one event per wake of the kernel event, and HandleAppEvent polls.
//
// Threads: made and used on the Qt main thread, which is the interface
// thread; only the bridge's thread posts to it, by QCoreApplication's
// postEvent. Nothing here opens a nested event loop: panels and menus open
// with open(), show() or popup().

#include "app/desktop/DesktopWindow.h"

#include <QEvent>
#include <QMainWindow>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

class CallPageWidgets;
class MessagesPageWidgets;
class VoicemailPageWidgets;
class CPhoneApp;
class PreferencesPanel;
class QAction;
class QLabel;
class QSplitter;
class QTextEdit;
class QToolBar;
class SafeWebView;
class ScriptHook;
class SettingsDefaults;
class TransferServer;
class mController;

class mac60Controller : public QMainWindow, public DesktopWindow {
    Q_OBJECT
public:
    // The floating-text panel's frame.
    static constexpr int kFloatingWidth = 541;
    static constexpr int kFloatingHeight = 372;
    // The first pane of the split view is never made smaller.
    static constexpr double kMinPane = 10.0;

    // The event that runs HandleAppEvent on the main thread.
    static QEvent::Type AppEventType();

    // The window's init: registers the user defaults' observer and starts
    // the bridge's thread. argc and argv are the process arguments, kept for
    // the phone application.
    mac60Controller(CPhoneApp& app, int argc, char** argv);
    ~mac60Controller() override;

    // The window's start-up once it is built: the partner defaults (fewer
    // than three arguments only), the controller with the phone application
    // and its login, the toolbars, the timers, and last the bridge's loop.
    void AwakeFromNib();
    // One request of the bridge: the interface thread's ready triggers run.
    void HandleAppEvent();

    // ---- the toolbars
    // Applies change to the prototype of that identifier and to every item
    // of it in the seven toolbars.
    void SetToolbarItem(const std::string& identifier, const std::function<void(QAction*)>& change);
    // A disabled item also has no action; an enabled one gets it back.
    void SetToolbarItemEnabled(const std::string& identifier, bool enabled);
    // The window has an operation for the item's action.
    bool HasAction(const std::string& identifier);
    QToolBar* Toolbar(const std::string& identifier);
    QAction* Prototype(const std::string& identifier);
    // The toolbar the window shows now.
    QToolBar* ShownToolbar() { return shownToolbar_; }
    void ShowToolbar(QToolBar* toolbar);

    // ---- DesktopWindow
    void LoggedIn() override;
    void LoggedOut() override;
    void QuickSettingsUpdate() override {}
    void StartAlert(int code, const std::string& text) override;
    void StopAlert() override;
    void StartFloating(int code, const std::string& text) override;
    void StopFloating() override;
    void ChangePage(int page, int oldPage) override;
    void SearchRecall(const std::string&) override {}
    void IdleCleanup(bool showBlfPanel) override;
    void UpdateSpeedDials(bool) override {}
    void UpdatePickups() override {}
    void UpdateTelephoneNumber(const std::string&) override {}
    void UpdateDisplay(void* call) override;
    void SetSpeakerButton(bool) override {}
    void SetMuteButton(bool on) override;
    void SetBadge(const std::string& text) override;
    void SetToolbarImage(const std::string& identifier, const std::string& image) override;
    void SetIdleURL(const std::string& url) override;
    void SetInfoURL(const std::string& url) override;
    void DirRedisplay() override {}
    void DirSetButtons() override {}
    void DirSetDetails(bool) override {}
    void DirListDone() override {}
    void DirSetTypeAhead(const std::string&) override {}
    int DirNumberOfRows() override;
    void RedialRedisplay() override;
    void MsgsRedisplay() override;
    void VmOnSignal(const std::string& text) override;
    void VmInfo(const std::string& text) override;
    void VmDetail(bool hidden, const std::string& text) override;
    void VmSetURL(bool hidden, const std::string& url) override;
    void VmSetButtons() override;
    void VmForwardRedisplay() override;
    void VmForwardSetTypeAhead(const std::string& text) override;
    int VmForwardNumberOfRows() override;
    void OnAccountCodeRequired(bool) override {}
    void Raise() override;
    bool IsMinimised() override;
    void Minimise() override;

    // The icon of a toolbar image name.
    static QIcon Image(const std::string& name);

    std::unique_ptr<mController> cpp_controller;
    SettingsDefaults* prefs = nullptr;
    QWidget* floatingPanel = nullptr;
    QLabel* floatingText = nullptr;
    QWidget* blfPanel = nullptr;
    QSplitter* splitView = nullptr;
    // The tab view with the pages, the call page and the alert drawer.
    CallPageWidgets* callPage = nullptr;
    // The messages and redial pages, and the voicemail page with its
    // forward sheet.
    MessagesPageWidgets* messagesPage = nullptr;
    VoicemailPageWidgets* voicemailPage = nullptr;
    SafeWebView* idleWebView = nullptr;
    SafeWebView* infoWebView = nullptr;
    SafeWebView* vmWebView = nullptr;
    QLabel* vmInfo = nullptr;
    QTextEdit* vmDetail = nullptr;
    PreferencesPanel* preferences = nullptr;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildPages();
    void BuildMenus();
    void BuildFloatingPanel();
    void BuildToolbars();
    QToolBar* MakeToolbar(const std::string& identifier);
    void RestoreSplitPosition();
    void SaveSplitPosition();
    void OnDefaultChanged(const QString& key, const QString& value);
    void OnInitTimer();
    void OnPreferences();
    void OnAbout();
    void Shutdown();

    CPhoneApp& app_;
    int argc_;
    char** argv_;
    std::unique_ptr<TransferServer> transferServer_;
    std::unique_ptr<ScriptHook> scripts_;
    std::map<std::string, QAction*> toolbarItems_;
    std::map<std::string, QToolBar*> toolbars_;
    // The operations the toolbar items' actions run, by action name; an
    // item whose operation the window does not have is shown disabled.
    std::map<std::string, std::function<void()>> actions_;
    // Requests the bridge has posted.
    std::atomic<unsigned long> posted_{0};
    QToolBar* shownToolbar_ = nullptr;
    QString title_;
    bool shutDown_ = false;
};
