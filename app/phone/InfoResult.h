#pragma once
// InfoResult: the presence of one person behind a speed dial, or of the
// user or department selected on the directory page, as one poll found it:
// the person's directory settings, whether the person is registered and
// located on a module that was reached, and the message counts. Made by the
// presence task's poll and handed, in lists the presence task keeps, to the
// interface thread, which reads it from then on.

#include "common/UString.h"
#include "kernel/OSLink.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"

#include <cstdint>

class InfoResult : public OSListObj {
public:
    // The speed dial's number; for the directory selection, the person's
    // "telephoneNumber".
    UString key;
    LDAPRow row;
    // The person's message entries, read when messages are counted.
    LDAPTable messages;
    uint32_t newMessages = 0;
    uint32_t missedCalls = 0;
    uint32_t totalMessages = 0;
    bool registered = false;
    bool located = false;
};
