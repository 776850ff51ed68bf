/*
 * Checks a text handed over by another program and dials it through PhoneDial, or logs why not and
 * returns the reason.
 */
#include "app/desktop/DialService.h"

#include "app/call/PhoneAppServices.h"
#include "app/call/TranslateString.h"
#include "app/desktop/ScriptText.h"
#include "kernel/OSConsole.h"

DialService::Result DialService::Dial(const std::string& text, PhoneAppServices& app, std::string* error) {
    std::string reason;
    if (!ScriptText::Acceptable(text, &reason)) {
        os_print("DialService - text refused: it %s", reason.c_str());
        // The reason is worded to follow "it" in the log and "The text" in the reply; error may be
        // null, and the result then tells the failure alone.
        if (error != nullptr)
            *error = "The text " + reason + ".";
        return kRefused;
    }
    if (text.empty()) {
        const char* message = TranslateString("Error: couldn't dial text.");
        os_print("DialService - %s", message);
        if (error != nullptr)
            *error = message;
        return kNoText;
    }
    UString name;
    UString number(text.c_str());
    UString destination;
    app.PhoneDial(name, number, destination);
    return kDialled;
}
