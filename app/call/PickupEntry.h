#pragma once
// PickupEntry: one pickup group ringing now, as the pickup page and the
// speed-dial keys show it: a copy of the group's busy-lamp item (its name,
// its number and how many calls ring) made by the interface thread's
// busy-lamp handler while it held the store's lock. The item itself is
// kept only to know which entry a later report of it concerns; it is
// compared, never followed.
//
// Owned by the phone application's pickup list; interface thread only.

#include "common/UString.h"
#include "kernel/OSLink.h"

class BlfItem;

class PickupEntry : public OSListObj {
public:
    UString name;
    UString number;
    // The group item's state: the calls that ring.
    int state = 0;
    const BlfItem* item = nullptr;
};
