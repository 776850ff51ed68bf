#pragma once
// The controller as the call core's tests have it: no window, every
// operation the interface would draw becomes one line of the event log
// ("StartAlert 31 Busy"). It does what the window does with the
// controller's timers: an alert arms the alert timer, a floating message
// the floating timer, and a user's dismissal of an alert toggles automatic
// redial. Interface thread only, like the controller.

#include "app/call/Controller.h"

class HeadlessController : public Controller {
public:
    void InitUI(int argc, char** argv) override;
    void PlayWav(const char* sound, bool repeat, bool ring) override;
    void StopWav() override;
    void StartAlert(int code, UString& text) override;
    void StopAlert(bool userAction) override;
    void StartFloating(UString& text) override;
    void StopFloating() override;
    void ChangePage(int page, int oldPage) override;
    void UpdatePage() override;
    void UpdateSpeedDials(bool fromFlashTimer) override;
    void UpdateTelephoneNumber(const char* number) override;
    void UpdateDisplay(void* call) override;
    void SetSpeakerButton(signed char on) override;
    void SetMuteButton(signed char on) override;
    void SetMessageButton() override;
    void SetIdleURL(UString& url, bool flag) override;
    void SetInfoURL(UString& url) override;
    void DirRedisplay() override;
    void DirSetButtons() override;
    void DirSetDetails(bool show) override;
    void DirListDone() override;
    void DirSetTypeAhead(const char* text) override;
    int DirNumberOfRows() override;
    void OnInputChange(const char* text) override;
    void RedialRedisplay() override;
    void MsgsRedisplay() override;
    void VmOnSignal(const char* text) override;
    void VmInfo(bool hidden, const char* text) override;
    void VmDetail(bool hidden, const char* text) override;
    void VmSetURL(bool hidden, UString& url) override;
    void VmSetButtons() override;
    void VmForwardRedisplay() override;
    void VmForwardSetTypeAhead(const char* text) override;
    int VmForwardNumberOfRows() override;
    void OnAccountCode(bool required) override;

    // What the two row counts answer.
    int directoryRows = 0;
    int forwardRows = 0;
};
