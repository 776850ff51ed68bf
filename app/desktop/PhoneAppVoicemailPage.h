#pragma once
// PhoneAppVoicemailPage: the voicemail page's view of the program's phone
// application (VoicemailPagePhone over CPhoneApp): the current call's
// destination read under PALock, digits posted through
// CallRecord::PostCallMessage, the message view's texts, and the directory
// search's results for the forward sheet.
//
// Threads: the interface thread only. Ownership: owns nothing; the phone
// application outlives it.

#include "app/desktop/VoicemailPage.h"

class CPhoneApp;

class PhoneAppVoicemailPage : public VoicemailPagePhone {
public:
    explicit PhoneAppVoicemailPage(CPhoneApp& app);

    bool CurrentCall(std::string& destination) override;
    int VmMode() override;
    bool PostDigits(const std::string& text) override;
    void WebAction(const char* action) override;
    void PageNext(int page) override;
    void PagePrevious() override;
    void Notice(const std::string& text) override;
    void ShowSignal(const std::string* name, const std::string* number, const std::string* dateTime,
                    const std::string* url, const std::string* guid) override;
    void ForwardSearch(const std::string& text) override;
    bool Entry(int row, ForwardEntry& entry) override;

private:
    CPhoneApp& app_;
};
