#pragma once
// SIPNotification: a message-waiting update for a mailbox number that has
// no subscription yet: the counts to apply once one exists, with the
// address, port and name given with the update. Owned by the notifier's
// list of pending notifications. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>

class SIPNotification : public OSListObj {
public:
    // The longest name and number kept; longer texts are cut.
    static constexpr int kTextMax = 99;

    SIPNotification() = default;
    void Update(unsigned long address, unsigned short port, const char* name, const char* number, int c0, int c1,
                int c2, int c3);

    uint32_t address = 0;
    uint16_t port = 0;
    char name[kTextMax + 1] = {};
    char number[kTextMax + 1] = {};
    int32_t counts[4] = {0, 0, 0, 0};
    SIPResponseCode referStatus = RC_NoCode;
    SIPData referText;
};
