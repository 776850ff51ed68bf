/*
 * Writes an update over the previous one: texts are cut to 99 characters, a null text becomes
 * empty, and the refer fields keep their values.
 */
#include "sip/siptransaction/SIPNotification.h"

#include <cstdio>

void SIPNotification::Update(unsigned long addressIn, unsigned short portIn, const char* nameIn,
                             const char* numberIn, int c0, int c1, int c2, int c3) {
    address = static_cast<uint32_t>(addressIn);
    port = portIn;
    std::snprintf(name, sizeof name, "%s", nameIn != nullptr ? nameIn : "");
    std::snprintf(number, sizeof number, "%s", numberIn != nullptr ? numberIn : "");
    counts[0] = c0;
    counts[1] = c1;
    counts[2] = c2;
    counts[3] = c3;
}
