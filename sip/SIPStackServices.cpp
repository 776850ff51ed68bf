#include "sip/SIPStackServices.h"

#include <atomic>

namespace {
std::atomic<SIPStackServices*> installed{nullptr};
}

SIPStackServices::~SIPStackServices() {
    SIPStackServices* self = this;
    installed.compare_exchange_strong(self, nullptr);
}

SIPStackServices* SIPStackServices::Installed() { return installed.load(); }

void SIPStackServices::Install(SIPStackServices* services) { installed.store(services); }
