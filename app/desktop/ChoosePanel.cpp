/*
 * Turns a button press in the number panel into a dial request or a web form for an SMS or e-mail.
 * Open keeps the party's name and mail address and shows the panel; Done hides it, picks the
 * target by tag, and then either dials through the phone interface or has Form build the address
 * the view loads. The kept name and mail come from the last Open, so Open must run before Done for
 * the forms to carry the right party.
 */
#include "app/desktop/ChoosePanel.h"

#include "app/call/TranslateString.h"
#include "common/UString.h"


namespace {

std::string Encoded(const std::string& value) {
    UString out;
    out.AppendSafe(value.c_str());
    return static_cast<const char*>(out);
}

// Only the values are encoded; home and path go in as given, so home must already be a usable
// host.
std::string FormUrl(const char* path, const std::string& home, const std::string& user, const std::string& target,
                    const std::string& userGuid, const std::string& name) {
    // The server is the PBX's own name for it; the values are the user's and
    // the party's, which may hold anything.
    return "http://" + home + path + "?u=" + Encoded(user) + "&t=" + Encoded(target) + "&ug=" + Encoded(userGuid) +
           "&name=" + Encoded(name) + "&a=send";
}

}  // namespace

ChoosePanel::ChoosePanel(ChoosePanelView& view, ChoosePanelPhone& phone) : view_(view), phone_(phone) {}

void ChoosePanel::Open(const Fields& fields) {
    chosenName_ = fields.name;
    chosenMail_ = fields.mail;
    view_.ShowChoosePanel(fields);
}

std::string ChoosePanel::SmsUrl(const std::string& home, const std::string& user, const std::string& number,
                                const std::string& userGuid, const std::string& name) {
    return FormUrl("/sms/sms.php", home, user, number, userGuid, name);
}

std::string ChoosePanel::EmailUrl(const std::string& home, const std::string& user, const std::string& address,
                                  const std::string& userGuid, const std::string& name) {
    return FormUrl("/email/email.php", home, user, address, userGuid, name);
}

// Numbers are read from the fields as they stand now, but the mail address is the one kept by
// Open.
void ChoosePanel::Done(int tag, const Fields& current) {
    view_.HideChoosePanel();
    std::string target;
    bool sms = false;
    bool email = false;
    std::string service;
    if (tag >= kTelephone && tag <= kSpare2) {
        target = current.numbers[tag];
    } else if (tag == kVoicemail) {
        // A voicemail goes to the telephone number, with the service string telling the phone side
        // what to do there.
        target = current.numbers[kTelephone];
        service = "!LeaveVoicemail";
    } else if (tag >= kSms && tag < kSms + 5) {
        // The SMS tags run parallel to the number tags: tag 8 gives 8 - 6 = 2, the home number.
        target = current.numbers[tag - kSms];
        sms = true;
    } else if (tag == kEmail) {
        target = chosenMail_;
        email = true;
    } else if (tag == kTyped) {
        target = current.typed;
    } else if (tag == kTypedSms) {
        target = current.typed;
        sms = true;
    } else {
        // An unknown tag such as kDefaultNone has already closed the panel and does nothing more.
        return;
    }
    if (target.empty())
        return;
    if (sms)
        Form("Send SMS To:", "sms", target);
    else if (email)
        Form("Send Email To:", "email", target);
    else
        phone_.Dial("", target, service);
}

void ChoosePanel::Form(const char* info, const char* kind, const std::string& target) {
    // "\nSend SMS To: <number> (<name>)"
    const std::string text = std::string("\n") + TranslateString(info) + " " + target + " (" + chosenName_ + ")";
    const std::string home = phone_.HomeServer();
    // Comparing through std::string compares the characters; two plain char pointers would compare
    // addresses.
    const std::string url = std::string(kind) == "sms"
                                ? SmsUrl(home, phone_.UserName(), target, phone_.UserGuid(), chosenName_)
                                : EmailUrl(home, phone_.UserName(), target, phone_.UserGuid(), chosenName_);
    view_.ShowMessageForm(text, url);
}
