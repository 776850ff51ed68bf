#pragma once
// SIPMessageWaiting: the four message-waiting counts a message-summary body
// is written from, in the order the notifier stores them; the body is made
// from the first, second and fourth. A subscription carries them; the
// composer only reads them. Call-control thread.

#include <cstdint>

class SIPMessageWaiting {
public:
    int32_t counts[4] = {0, 0, 0, 0};
};
