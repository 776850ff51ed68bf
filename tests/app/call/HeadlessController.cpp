/*
 * Turns interface calls into event log lines: the operation's name, then its arguments, separated
 * by spaces. Most overrides stop there. Alerts and floating messages also arm timers, a user's
 * dismissal of an alert flips the redial state in theApp, speed dials go on to the base class, and
 * the row counts answer from fields a test can set. Where an override does more, it logs first, so
 * its own line precedes whatever the further work logs.
 */
#include "tests/app/call/HeadlessController.h"

#include "app/call/PhoneAppServices.h"
#include "kernel/OSTrigger.h"
#include "tests/app/call/EventLog.h"

#include <string>

namespace {

// Building a std::string from a null pointer is undefined, so null is logged as "(null)", which
// also keeps it apart from an empty text.
std::string Text(const char* s) { return s != nullptr ? s : "(null)"; }
std::string Flag(bool b) { return b ? "true" : "false"; }

}  // namespace

void HeadlessController::InitUI(int argc, char** argv) {
    std::string line = "InitUI";
    // Starts at argv[0], so the program name is part of the line; with argc 0 the line is just
    // "InitUI".
    for (int i = 0; i < argc; ++i)
        line += " " + Text(argv[i]);
    Events().Add(line);
}

void HeadlessController::PlayWav(const char* sound, bool repeat, bool ring) {
    Events().Add("PlayWav " + Text(sound) + " " + Flag(repeat) + " " + Flag(ring));
}

void HeadlessController::StopWav() { Events().Add("StopWav"); }

void HeadlessController::StartAlert(int code, UString& text) {
    Events().Add("StartAlert " + std::to_string(code) + " " + Text(text));
    alertTimer->SetTimer(kAlertMs);
}

void HeadlessController::StopAlert(bool userAction) {
    Events().Add("StopAlert " + Flag(userAction));
    // A stop that does not come from the user is logged but leaves redial alone, as does any stop
    // while there is no application object.
    if (!userAction || theApp == nullptr)
        return;
    // The flag and the LNR timer change together: with redialArmed false, a first dismissal sets
    // it and starts the timer, and a second clears it and stops the timer.
    if (theApp->redialArmed) {
        theApp->redialArmed = false;
        StopLNRTimer();
    } else {
        theApp->redialArmed = true;
        StartLNRTimer();
    }
}

void HeadlessController::StartFloating(UString& text) {
    Events().Add("StartFloating " + Text(text));
    floatingTimer->SetTimer(kFloatingMs);
}

void HeadlessController::StopFloating() { Events().Add("StopFloating"); }

void HeadlessController::ChangePage(int page, int oldPage) {
    // The new page comes first: going from page 1 to page 2 logs "ChangePage 2 1".
    Events().Add("ChangePage " + std::to_string(page) + " " + std::to_string(oldPage));
}

void HeadlessController::UpdatePage() { Events().Add("UpdatePage"); }

void HeadlessController::UpdateSpeedDials(bool fromFlashTimer) {
    Events().Add("UpdateSpeedDials " + Flag(fromFlashTimer));
    // The base class still does its own work, so a test sees its effects as well as the line.
    Controller::UpdateSpeedDials(fromFlashTimer);
}

void HeadlessController::UpdateTelephoneNumber(const char* number) { Events().Add("UpdateTelephoneNumber " + Text(number)); }

// Logs only whether a call was given, not its address, which would differ from run to run and
// could not be matched.
void HeadlessController::UpdateDisplay(void* call) { Events().Add(std::string("UpdateDisplay ") + (call ? "call" : "all")); }

// std::to_string takes the signed char as an int, so 1 is logged as the digit "1" and not as the
// character with that code.
void HeadlessController::SetSpeakerButton(signed char on) { Events().Add("SetSpeakerButton " + std::to_string(on)); }
void HeadlessController::SetMuteButton(signed char on) { Events().Add("SetMuteButton " + std::to_string(on)); }
// There is no argument to log, so the line carries the current flashPhase instead.
void HeadlessController::SetMessageButton() { Events().Add("SetMessageButton " + Flag(flashPhase)); }

void HeadlessController::SetIdleURL(UString& url, bool flag) { Events().Add("SetIdleURL " + Text(url) + " " + Flag(flag)); }
void HeadlessController::SetInfoURL(UString& url) { Events().Add("SetInfoURL " + Text(url)); }
void HeadlessController::DirRedisplay() { Events().Add("DirRedisplay"); }
void HeadlessController::DirSetButtons() { Events().Add("DirSetButtons"); }
void HeadlessController::DirSetDetails(bool show) { Events().Add("DirSetDetails " + Flag(show)); }
void HeadlessController::DirListDone() { Events().Add("DirListDone"); }
void HeadlessController::DirSetTypeAhead(const char* text) { Events().Add("DirSetTypeAhead " + Text(text)); }

int HeadlessController::DirNumberOfRows() {
    Events().Add("DirNumberOfRows");
    // The answer is whatever the test put in directoryRows, 0 unless set; asking is logged too, so
    // it shows up among the expected lines.
    return directoryRows;
}

void HeadlessController::OnInputChange(const char* text) { Events().Add("OnInputChange " + Text(text)); }
void HeadlessController::RedialRedisplay() { Events().Add("RedialRedisplay"); }
void HeadlessController::MsgsRedisplay() { Events().Add("MsgsRedisplay"); }
void HeadlessController::VmOnSignal(const char* text) { Events().Add("VmOnSignal " + Text(text)); }
void HeadlessController::VmInfo(bool hidden, const char* text) { Events().Add("VmInfo " + Flag(hidden) + " " + Text(text)); }
void HeadlessController::VmDetail(bool hidden, const char* text) {
    Events().Add("VmDetail " + Flag(hidden) + " " + Text(text));
}
void HeadlessController::VmSetURL(bool hidden, UString& url) { Events().Add("VmSetURL " + Flag(hidden) + " " + Text(url)); }
void HeadlessController::VmSetButtons() { Events().Add("VmSetButtons"); }

void HeadlessController::VmForwardRedisplay() { Events().Add("VmForwardRedisplay"); }
void HeadlessController::VmForwardSetTypeAhead(const char* text) { Events().Add("VmForwardSetTypeAhead " + Text(text)); }

int HeadlessController::VmForwardNumberOfRows() {
    Events().Add("VmForwardNumberOfRows");
    return forwardRows;
}

void HeadlessController::OnAccountCode(bool required) { Events().Add("OnAccountCode " + Flag(required)); }
