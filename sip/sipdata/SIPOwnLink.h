#pragma once
// SIPOwnLink: the link an object of a message carries for the one list that
// owns it (a message's headers, a header's or URI's parameters), so that
// joining that list takes no link from the kernel's pool and no lock. Any
// other list the object is put in carries it by a pooled link as before.
// Given back, the link only leaves its ring: it belongs to its object.
// Call-control thread, like the lists it is in.

#include "kernel/OSLink.h"

class SIPOwnLink : public OSLink {
public:
    SIPOwnLink() = default;
    void Free() override {
        if (next != this)
            Unlink();
    }

    // Appends object to list by this link, or by a pooled link when this
    // one is already in a list.
    void AppendTo(OSIndirectList& list, OSListObj* object) {
        if (object == nullptr)
            return;
        if (InList())
            list.Append(object);
        else
            list.OSLinkList::Append(this, object);
    }
};
