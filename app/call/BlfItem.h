#pragma once
// BlfItem: one lamp of the busy-lamp field as the feed reports it: an
// extension, a park slot or a pickup group with its state. The busy-lamp
// store owns its items; a speed-dial key points at its lamp. Every thread
// reads and writes an item only under the store's lock; the window and the
// partner links are given copies made under it.

#include "common/UString.h"
#include "kernel/OSLink.h"

class BlfItem : public OSListObj {
public:
    UString type;       // the feed's item type
    UString objectId;   // the PBX's identifier of the item
    UString name;
    UString number;
    UString server;
    // 0 idle or free; otherwise the feed's state (a parked call, ringing).
    int state = 0;
    bool flag = false;
    // The last BLFITEM text sent to the partner links for this item.
    UString lastSent;
    // Not confirmed by the feed since its last refresh.
    bool stale = false;
    // The item is gone: the interface thread removes it from the store once
    // it has taken it off the keys and lists that show it.
    bool deleted = false;
    // The feed's bookkeeping: item lines since the last end of a refresh
    // pass of the type, that count when the interface thread last handled
    // the item, ends of pass since the item was last refreshed; a report is
    // pending (the interface thread clears it); the feed made the item.
    unsigned refreshCount = 0;
    unsigned shownCount = 0;
    unsigned missedPasses = 0;
    bool changed = false;
    bool fromFeed = false;
};
