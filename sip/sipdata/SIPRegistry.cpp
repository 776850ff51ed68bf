#include "sip/sipdata/SIPRegistry.h"

SIPRegistry::~SIPRegistry() {
    // Objects that outlive the registry keep their links, but off the ring.
    while (head_.next != &head_)
        head_.next->Unlink();
    head_.obj = nullptr;
}

void SIPRegistry::Add(OSLink& link, OSListObj* object) {
    link.LinkBefore(&head_, object);
    ++size_;
    ++created_;
}

void SIPRegistry::Remove(OSLink& link) {
    if (!link.InList())
        return;
    link.Unlink();
    --size_;
    ++destroyed_;
}
