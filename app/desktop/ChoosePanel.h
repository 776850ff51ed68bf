#pragma once
// ChoosePanel: the panel that offers a party's numbers to call (the one
// typed, the telephone, mobile, home and two spare numbers), a voicemail in
// its mailbox, an SMS to any of the numbers and an e-mail, these last two
// through the PBX's web forms. Opened on a directory entry or on a message
// row's caller; the panel keeps the party's name and mail address for its
// forms.
//
// Each value goes into a form's address percent-encoded, so that a name or
// number holding "&", "=", "#" or spaces reaches the form as it is.
//
// Threads: the interface thread only. Ownership: owns nothing.

#include <string>

class ChoosePanelPhone {
public:
    virtual ~ChoosePanelPhone() = default;
    virtual void Dial(const std::string& name, const std::string& number, const std::string& service) = 0;
    // The user's home directory server, the PBX's web server for the forms.
    virtual std::string HomeServer() = 0;
    virtual std::string UserName() = 0;
    virtual std::string UserGuid() = 0;
};

class ChoosePanelView;

class ChoosePanel {
public:
    // The buttons, by the numbers the panel's button tags use.
    enum Button {
        kDefaultNone = -1,
        kTelephone = 0,
        kMobile = 1,
        kHome = 2,
        kSpare1 = 3,
        kSpare2 = 4,
        kVoicemail = 5,
        kSms = 6,  // 6 to 10: SMS to the fields of tags 0 to 4
        kEmail = 11,
        kTyped = 100,
        kTypedSms = 106,
    };

    // What the panel shows.
    struct Fields {
        std::string typed;  // dirChooseNumber
        std::string numbers[5];  // telephone, mobile, home, spare 1, spare 2
        // The button Return presses: kTyped or one of the five numbers' dial
        // buttons.
        int defaultButton = kTyped;
        bool voicemailShown = false;
        bool emailShown = false;
        bool smsShown = false;
        std::string name;
        std::string mail;
    };

    ChoosePanel(ChoosePanelView& view, ChoosePanelPhone& phone);

    void Open(const Fields& fields);
    // A button of the panel, with the texts its fields hold now.
    void Done(int tag, const Fields& current);

    // "http://<home>/sms/sms.php?u=..&t=..&ug=..&name=..&a=send", and the
    // e-mail form's the same under /email/email.php; every value encoded.
    static std::string SmsUrl(const std::string& home, const std::string& user, const std::string& number,
                              const std::string& userGuid, const std::string& name);
    static std::string EmailUrl(const std::string& home, const std::string& user, const std::string& address,
                                const std::string& userGuid, const std::string& name);

    const std::string& ChosenName() const { return chosenName_; }
    const std::string& ChosenMail() const { return chosenMail_; }

private:
    void Form(const char* info, const char* kind, const std::string& target);

    ChoosePanelView& view_;
    ChoosePanelPhone& phone_;
    std::string chosenName_;
    std::string chosenMail_;
};

class ChoosePanelView {
public:
    virtual ~ChoosePanelView() = default;
    virtual void ShowChoosePanel(const ChoosePanel::Fields& fields) = 0;
    virtual void HideChoosePanel() = 0;
    // The message panel with its text, loading the form's address.
    virtual void ShowMessageForm(const std::string& info, const std::string& url) = 0;
};
