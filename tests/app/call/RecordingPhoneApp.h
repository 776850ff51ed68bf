#pragma once
// The phone application as the call core's tests see it: every Post and
// every call-control thread entry becomes one line of the event log, with
// the record it names ("PostCallState 0x... 7"); the fields are plain
// values a test sets. TranslateString (tests/app/TranslateString.cpp)
// returns its text.

#include "app/call/PhoneAppServices.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class RecordingPhoneApp : public PhoneAppServices {
public:
    void OnCallThreadLogin() override;
    void OnCallThreadLogout() override;
    void OnCallThreadSendDiscover() override;
    void PostDisplayMessage(int code, UString& text) override;
    void PostCallState(CallRecord* record) override;
    void PostCallAudioState(CallRecord* record) override;
    void PostWrapUpTimeout() override;
    void PostPhoneIdle() override;
    void PostSetLNR(UString& number, UString& name, UString& telephone, UString& mobile, UString& home,
                    UString& spare1, UString& spare2, UString& objectClass, UString& guid, bool connected) override;
    void PostUpdatePartner() override;
    void PostPhoneLogin(UString& user, UString& pin, bool allowAuto) override;
    void PostSetCurrent(CallRecord* record, bool fromPartner, bool select) override;
    void PostUpdateDisplay(CallRecord* record) override;
    void PostTransfer(CallRecord* first, CallRecord* second) override;
    void PostWrapUpDone(int code, int seconds) override;
    // Appends to the call list and logs it.
    void GlobalCallAdd(CallRecord* record) override;
    void PostCallDialled(CallRecord* record, UString& digits) override;
    void PostCallSignal(CallRecord* record) override;
    void PostDialDigit(UString& digits, bool flag) override;
    void GlobalCallRemove(CallRecord* record) override;
    int GlobalGetNumCalls() override;
    CallRecord* GlobalOtherCall(CallRecord* record) override;
    // Maps a number found in speedDials to its name.
    bool MapLocalName(UString& name, UString& number) override;
    // Logs "DisplayURL <direction> <mode> <url>"; shows a page when the
    // url is not empty.
    bool DisplayURL(int direction, int mode, UString& url) override;

    // What the partner client reports.
    void PostRxWrapUpDone(int code, int seconds) override;
    void PostResetSpeakerState() override;
    // "PostUpdateBlf <type> <object id> <state>", with " deleted" for an item given up.
    void PostUpdateBlf(BlfItem* item) override;
    // Logs "FindHotDesk <user>"; true when hotDeskFound, after setting the
    // partner address, port and login code from the hotDesk fields.
    bool FindHotDesk(UString& user, UString& code) override;
    bool hotDeskFound = false;
    std::string hotDeskAddress;
    unsigned short hotDeskPort = 0;
    std::string hotDeskLoginCode;

    // Called after PostUpdateDisplay is logged, on the posting thread, when
    // set (before the call-control thread runs, cleared after it stopped).
    std::function<void(CallRecord*)> onUpdateDisplay;
    // The user's speed dials as number and name; set before the test runs.
    std::vector<std::pair<std::string, std::string>> speedDials;
    void PostRasRegistered() override;
    // "PostRasUnregistered" alone for none, else with the reason's text.
    void PostRasUnregistered(UString* reason) override;
    void PostRasDiscovered() override;
    void PostUpdateMessages() override;
    // "PostURL <url>" ("... show" when shown at once).
    void PostURL(UString& url, bool show) override;
    // Appends the template; "%u" stands for the user's name.
    void ParseURL(UString& out, UString& tmpl, bool fromMessage) override;
    void PostUpdatePhone() override;
    void PostUpdateUser() override;
    void PostRequireAccountCoding(bool required) override;

    void PhoneLogin(UString& user, UString& password, bool allowAuto) override;
    void PostUpdateAllMessages(bool init) override;
    // Takes every message off pamsg_queue, then throws processMsgsThrows when
    // it is set.
    void ProcessMsgs() override;
    void PhoneDial(UString& name, UString& number, UString& destination) override;
    void SetAudioChannel() override;
    void PhoneIdle() override;
    void PagePrevious() override;
    void CalcTotalMessages() override;
    void SetLEDState(int onMs, int offMs) override;
    void SetMuteButton() override;
    // Logs the fields, blank-separated.
    void HandleArgs(int argc, char** argv) override;

    const char* processMsgsThrows = nullptr;
};

// "0x..." for a record, as the log lines name it.
std::string Name(const void* record);
