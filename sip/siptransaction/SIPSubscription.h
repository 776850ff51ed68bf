#pragma once
// SIPSubscription: one event subscription with a remote party. Here only the
// message-waiting counts that the notifier stores for it (SIPMessageWaiting).
// It grows its dialog identifiers and events with the notifier. Owned by the
// notifier's list; call-control thread.

#include "sip/sipdata/SIPMessageWaiting.h"

class SIPSubscription : public SIPMessageWaiting {};
