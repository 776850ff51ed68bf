#pragma once
// DesktopWindow: the main window as the desktop controller (mController)
// drives it: the operations the controller forwards, and the few window
// facts it reads. The Qt window (mac60Controller) implements it; tests give
// a recording one. Every operation runs on the interface thread.

#include <string>

class DesktopWindow {
public:
    virtual ~DesktopWindow() = default;

    // ---- login and the user's settings
    virtual void LoggedIn() = 0;
    virtual void LoggedOut() = 0;
    virtual void QuickSettingsUpdate() = 0;

    // ---- alerts and the floating text
    virtual void StartAlert(int code, const std::string& text) = 0;
    virtual void StopAlert() = 0;
    virtual void StartFloating(int code, const std::string& text) = 0;
    virtual void StopFloating() = 0;

    // ---- pages and their parts
    virtual void ChangePage(int page, int oldPage) = 0;
    // Puts the text into the call page's search field and searches it.
    virtual void SearchRecall(const std::string& text) = 0;
    // The window after the last call: the account-code panel away, the call
    // page's notes and history empty, the buttons set anew, the busy-lamp
    // panel shown or not.
    virtual void IdleCleanup(bool showBlfPanel) = 0;
    virtual void UpdateSpeedDials(bool fromFlashTimer) = 0;
    virtual void UpdatePickups() = 0;
    virtual void UpdateTelephoneNumber(const std::string& number) = 0;
    virtual void UpdateDisplay(void* call) = 0;
    virtual void SetSpeakerButton(bool on) = 0;
    virtual void SetMuteButton(bool on) = 0;
    // The badge of the window's entry in the task bar ("" for none).
    virtual void SetBadge(const std::string& text) = 0;
    // Sets the image of every toolbar item with that identifier.
    virtual void SetToolbarImage(const std::string& identifier, const std::string& image) = 0;
    // Loads an address made by AppleParseURL; an empty one loads nothing.
    virtual void SetIdleURL(const std::string& url) = 0;
    virtual void SetInfoURL(const std::string& url) = 0;
    virtual void DirRedisplay() = 0;
    virtual void DirSetButtons() = 0;
    virtual void DirSetDetails(bool show) = 0;
    virtual void DirListDone() = 0;
    virtual void DirSetTypeAhead(const std::string& text) = 0;
    virtual int DirNumberOfRows() = 0;
    virtual void RedialRedisplay() = 0;
    virtual void MsgsRedisplay() = 0;
    virtual void VmOnSignal(const std::string& text) = 0;
    virtual void VmInfo(const std::string& text) = 0;
    virtual void VmDetail(bool hidden, const std::string& text) = 0;
    virtual void VmSetURL(bool hidden, const std::string& url) = 0;
    virtual void VmSetButtons() = 0;
    virtual void VmForwardRedisplay() = 0;
    virtual void VmForwardSetTypeAhead(const std::string& text) = 0;
    virtual int VmForwardNumberOfRows() = 0;
    virtual void OnAccountCodeRequired(bool required) = 0;

    // ---- the window itself
    // Brings the window in front of the others without activating the
    // program, showing it first when it is minimised or hidden.
    virtual void Raise() = 0;
    virtual bool IsMinimised() = 0;
    virtual void Minimise() = 0;
};
