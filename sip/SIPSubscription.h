#pragma once
// SIPSubscription: one event subscription with a remote party. Here only the
// four message-waiting counts that the notifier stores for it, in the order
// it was given them; the message-summary body is written from the first,
// second and fourth. It grows its dialog identifiers and events with the
// notifier. Owned by the notifier's list; call-control thread.

#include <cstdint>

class SIPSubscription {
public:
    int32_t counts[4] = {0, 0, 0, 0};
};
