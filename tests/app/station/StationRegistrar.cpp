/*
 * Answers a SIP stack's registration requests: Install hooks Decide in as the policy, and Decide
 * looks up the record's text1 in accounts_.
 */
#include "tests/app/station/StationRegistrar.h"

#include "h323/Registration.h"
#include "sip/sipcall/SIP.h"
#include "tests/app/station/StationPhoneApp.h"

void StationRegistrar::Install(SIP* sip) {
    // The policy holds this pointer, so the registrar must outlive its use by the stack.
    if (sip != nullptr)
        sip->registrationPolicy = [this](Registration* record) { return Decide(record); };
}

int StationRegistrar::Decide(Registration* record) {
    auto account = accounts_.find(record->text1);
    if (account == accounts_.end()) {
        StationEvent("sip refused %s", record->text1.c_str());
        return 9;
    }
    // The registrar names the record only once the password was proved.
    if (record->hasAlias) {
        StationEvent("sip registered %s", record->text1.c_str());
        return 200;
    }
    const std::string& password = account->second;
    record->privateRef.assign(password.begin(), password.end());
    // The closing zero is not counted: "abc" stores four elements with length 3.
    record->privateRef.push_back(0);
    record->privateRefLength = static_cast<int>(password.size());
    return 11;
}
