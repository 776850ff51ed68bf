/*
 * Builds the maker's service arguments that consist of texts. Each class can be made in two ways:
 * from an OSBuf, which is passed with the module and type to ServiceArg, or from texts, where an
 * empty value of the type is made first and one component is then added per text. Texts go through
 * TextOf on their way to Add, except the account code, which is optional.
 */
#include "h323/OutOfOfficeArg.h"

#include "h323/tables/ZV_module.h"

OutOfOfficeArg::OutOfOfficeArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_OutOfOfficeArg, encoded) {}

OutOfOfficeArg::OutOfOfficeArg(const char* mode, const char* message) : ServiceArg(ZV_module, ZV_OutOfOfficeArg) {
    Add(ZV::OutOfOfficeArg::mode, TextOf(mode));
    Add(ZV::OutOfOfficeArg::message, TextOf(message));
}

AccountCodingArg::AccountCodingArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_AccountCodingArg, encoded) {}

AccountCodingArg::AccountCodingArg(const char* code) : ServiceArg(ZV_module, ZV_AccountCodingArg) {
    // Only null leaves the component out; an empty code is still passed to Add.
    if (code != nullptr)
        Add(ZV::AccountCodingArg::code, code);
}

RingTuneArg::RingTuneArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_RingTuneArg, encoded) {}

RingTuneArg::RingTuneArg(const char* tune) : ServiceArg(ZV_module, ZV_RingTuneArg) {
    Add(ZV::RingTuneArg::tune, TextOf(tune));
}

PushURLArg::PushURLArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_PushURLArg, encoded) {}

PushURLArg::PushURLArg(const char* url) : ServiceArg(ZV_module, ZV_PushURLArg) {
    // A null url ends up the same as an empty one and so also asks for the user's home page.
    Add(ZV::PushURLArg::url, TextOf(url));
}

AutoConferenceArg::AutoConferenceArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_AutoConferenceArg, encoded) {}

AutoConferenceArg::AutoConferenceArg(const char* callGuid) : ServiceArg(ZV_module, ZV_AutoConferenceArg) {
    Add(ZV::AutoConferenceArg::callGuid, TextOf(callGuid));
}

AutoRecordArg::AutoRecordArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_AutoRecordArg, encoded) {}

AutoRecordArg::AutoRecordArg(const char* name, const char* number, const char* mandatory)
    : ServiceArg(ZV_module, ZV_AutoRecordArg) {
    // All three components are added whatever the arguments, so a null one travels as an empty
    // text and not as a gap.
    Add(ZV::AutoRecordArg::name, TextOf(name));
    Add(ZV::AutoRecordArg::number, TextOf(number));
    Add(ZV::AutoRecordArg::mandatory, TextOf(mandatory));
}

MessageNotifyArg::MessageNotifyArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_MessageNotifyArg, encoded) {}

MessageNotifyArg::MessageNotifyArg(const char* mailboxName, const char* mailboxGuid, const char* messageGuid)
    : ServiceArg(ZV_module, ZV_MessageNotifyArg) {
    Add(ZV::MessageNotifyArg::mailboxName, TextOf(mailboxName));
    Add(ZV::MessageNotifyArg::mailboxGuid, TextOf(mailboxGuid));
    Add(ZV::MessageNotifyArg::messageGuid, TextOf(messageGuid));
}
