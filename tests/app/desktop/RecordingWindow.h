/*
 * Turns calls on the main window into lines of text that a test can compare in order. An override
 * builds its line from the operation's name and arguments and passes it to Add, which appends it
 * under a mutex. Take hands over the lines gathered so far and leaves the log empty, so a test can
 * check one step at a time. Queries such as the row counts return an answer and leave no line.
 */
#pragma once
// A main window that records what the controller asks of it, one line per
// operation, for tests of the controller's own decisions.

#include "app/desktop/DesktopWindow.h"

#include <mutex>
#include <string>
#include <vector>

class RecordingWindow : public DesktopWindow {
public:
    void LoggedIn() override { Add("LoggedIn"); }
    void LoggedOut() override { Add("LoggedOut"); }
    void QuickSettingsUpdate() override { Add("QuickSettingsUpdate"); }
    // Code 3 with text "Busy" gives "StartAlert 3 Busy". With empty text the line still ends in a
    // space, which an expected string must include.
    void StartAlert(int code, const std::string& text) override { Add("StartAlert " + std::to_string(code) + " " + text); }
    void StopAlert() override { Add("StopAlert"); }
    void StartFloating(int code, const std::string& text) override {
        Add("StartFloating " + std::to_string(code) + " " + text);
    }
    void StopFloating() override { Add("StopFloating"); }
    void ChangePage(int page, int oldPage) override {
        Add("ChangePage " + std::to_string(page) + " " + std::to_string(oldPage));
    }
    void SearchRecall(const std::string& text) override { Add("SearchRecall " + text); }
    // The std::string wrapper is needed because two C string pointers can't be joined with +.
    // Flags are written as 1 or 0.
    void IdleCleanup(bool showBlfPanel) override { Add(std::string("IdleCleanup ") + (showBlfPanel ? "1" : "0")); }
    void UpdateSpeedDials(bool flag) override { Add(std::string("UpdateSpeedDials ") + (flag ? "1" : "0")); }
    void UpdatePickups() override { Add("UpdatePickups"); }
    void UpdateTelephoneNumber(const std::string& number) override { Add("UpdateTelephoneNumber " + number); }
    // The pointer is left out of the line, so a test sees that the call happened but not what was
    // passed.
    void UpdateDisplay(void*) override { Add("UpdateDisplay"); }
    void SetSpeakerButton(bool on) override { Add(std::string("SetSpeakerButton ") + (on ? "1" : "0")); }
    void SetMuteButton(bool on) override { Add(std::string("SetMuteButton ") + (on ? "1" : "0")); }
    void SetBadge(const std::string& text) override { Add("SetBadge " + text); }
    void SetToolbarImage(const std::string& id, const std::string& image) override {
        Add("SetToolbarImage " + id + " " + image);
    }
    void SetIdleURL(const std::string& url) override { Add("SetIdleURL " + url); }
    void SetInfoURL(const std::string& url) override { Add("SetInfoURL " + url); }
    void DirRedisplay() override { Add("DirRedisplay"); }
    void DirSetButtons() override { Add("DirSetButtons"); }
    void DirSetDetails(bool show) override { Add(std::string("DirSetDetails ") + (show ? "1" : "0")); }
    void DirListDone() override { Add("DirListDone"); }
    void DirSetTypeAhead(const std::string& text) override { Add("DirSetTypeAhead " + text); }
    // A fixed answer that leaves no line, so code may ask for it repeatedly without changing the
    // expected log.
    int DirNumberOfRows() override { return 7; }
    void RedialRedisplay() override { Add("RedialRedisplay"); }
    void MsgsRedisplay() override { Add("MsgsRedisplay"); }
    void VmOnSignal(const std::string& text) override { Add("VmOnSignal " + text); }
    void VmInfo(const std::string& text) override { Add("VmInfo " + text); }
    // The first value is the hidden flag, so 1 means hidden: false with "Hi" gives "VmDetail 0
    // Hi".
    void VmDetail(bool hidden, const std::string& text) override {
        Add(std::string("VmDetail ") + (hidden ? "1 " : "0 ") + text);
    }
    void VmSetURL(bool hidden, const std::string& url) override {
        Add(std::string("VmSetURL ") + (hidden ? "1 " : "0 ") + url);
    }
    void VmSetButtons() override { Add("VmSetButtons"); }
    void VmForwardRedisplay() override { Add("VmForwardRedisplay"); }
    void VmForwardSetTypeAhead(const std::string& text) override { Add("VmForwardSetTypeAhead " + text); }
    int VmForwardNumberOfRows() override { return 3; }
    void OnAccountCodeRequired(bool required) override {
        Add(std::string("OnAccountCodeRequired ") + (required ? "1" : "0"));
    }
    void Raise() override { Add("Raise"); }
    bool IsMinimised() override { return minimised; }
    // Sets the flag that IsMinimised reports as well as adding a line. Raise does not clear it, so
    // a test that needs the window restored must reset the field itself.
    void Minimise() override {
        minimised = true;
        Add("Minimise");
    }

    // Swapping with an empty vector returns the lines and clears the log under one lock, so a line
    // added from another thread lands either in this result or in the next one.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

    bool minimised = false;

private:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // Guards lines_. It is not recursive, so code that already holds it must not call Add or Take.
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
