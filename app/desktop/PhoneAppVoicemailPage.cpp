/*
 * Passes the voicemail page's requests on to the phone application and copies its data back as
 * standard strings. ForwardSearch starts a directory lookup by text, and Entry then reads its
 * results row by row. ShowSignal goes the other way: it stores a message's texts in the
 * application's fields and has the view redrawn from them.
 */
#include "app/desktop/PhoneAppVoicemailPage.h"

#include "app/call/CallMsg.h"
#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/DirEntry.h"

namespace {

// A UString may yield a null pointer, and building a std::string from null is undefined, so null
// becomes the empty string.
std::string Text(const UString& text) {
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

}  // namespace

PhoneAppVoicemailPage::PhoneAppVoicemailPage(CPhoneApp& app) : app_(app) {}

bool PhoneAppVoicemailPage::CurrentCall(std::string& destination) {
    PALock lock("PhoneAppVoicemailPage::CurrentCall");
    CallRecord* call = app_.current_call;
    // The order matters: IsLive vets the pointer before freed is read through it. The lock is held
    // until return, so the destination is copied under it.
    if (call == nullptr || !CallRecord::IsLive(call) || call->freed.load())
        return false;
    destination = Text(call->destination);
    return true;
}

int PhoneAppVoicemailPage::VmMode() { return app_.vmMode; }

bool PhoneAppVoicemailPage::PostDigits(const std::string& text) {
    UString digits(text.c_str());
    // PostCallMessage refuses a record that is gone; with no call nothing
    // is sent.
    return app_.current_call != nullptr &&
           CallRecord::PostCallMessage(app_.current_call, CallMsg::DialDigits, &digits, nullptr, nullptr, nullptr, 0);
}

void PhoneAppVoicemailPage::WebAction(const char* action) { app_.VmAction(nullptr, action); }
void PhoneAppVoicemailPage::PageNext(int page) { app_.PageNext(page); }
void PhoneAppVoicemailPage::PagePrevious() { app_.PagePrevious(); }

void PhoneAppVoicemailPage::Notice(const std::string& text) {
    UString notice(text.c_str());
    app_.PostDisplayMessage(100, notice);
}

void PhoneAppVoicemailPage::ShowSignal(const std::string* name, const std::string* number,
                                       const std::string* dateTime, const std::string* url,
                                       const std::string* guid) {
    // A null argument keeps the field's former text, while an empty string overwrites it.
    if (name != nullptr)
        app_.vm_name = name->c_str();
    if (number != nullptr)
        app_.vm_number = number->c_str();
    if (dateTime != nullptr)
        app_.vm_datetime = dateTime->c_str();
    if (url != nullptr)
        app_.vm_url = url->c_str();
    if (guid != nullptr)
        app_.vm_guid = guid->c_str();
    // The detail is cleared on every signal, and VmUpdate comes last so that it sees all the new
    // values.
    app_.vm_detail = "";
    app_.VmUpdate();
}

void PhoneAppVoicemailPage::ForwardSearch(const std::string& text) {
    app_.search_text = text.c_str();
    app_.VmForwardFillList();
}

bool PhoneAppVoicemailPage::Entry(int row, ForwardEntry& entry) {
    const DirEntry* found = app_.DirResult(row);
    if (found == nullptr)
        return false;
    entry.objectClass = Text(found->objectClass);
    entry.displayName = Text(found->displayName);
    entry.description = Text(found->description);
    entry.guid = Text(found->guid);
    entry.mail = Text(found->mail);
    return true;
}
