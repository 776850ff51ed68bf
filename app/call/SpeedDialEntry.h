#pragma once
// SpeedDialEntry: one of the user's speed dials, as the phone application
// reads them from the directory. The type prefix places it on the speed-dial
// pages: "GRP:" n or "G:" n is a key of group n, "GRPHDR:" n or "GH:" n the
// key that opens group n, "PRI:" a priority key, "BACK:" the back key. A
// park key's number is "slot" followed by the slot's number.
//
// Owned by the phone application's speed-dial list; the controller's pages
// point at the entries. Interface thread only.

#include "common/UString.h"
#include "kernel/OSLink.h"

class BlfItem;
class PickupEntry;

class SpeedDialEntry : public OSListObj {
public:
    static constexpr int kDefaultPriority = 50;

    // The text on the key; rewritten for park and pickup keys.
    UString label;
    // The description; one beginning with ":" gives the key its own label
    // (the text after the colon).
    UString name;
    UString number;
    // The short code: the type prefix, without its priority.
    UString prefix;
    UString text;
    // The directory entry's GUID; empty for the default park keys.
    UString guid;
    // A park key's state, 0 when free; -1 for a key that is no park key.
    int lampState = 0;
    int slot = 0;
    int priority = kDefaultPriority;
    // The number was stored with a leading "#": a click while the extension
    // rings does not pick the call up.
    bool noPickup = false;
    // The pickup entry of the extension while it rings (in the phone
    // application's pickup list); null otherwise.
    PickupEntry* ringing = nullptr;
    // The extension's busy lamp in the busy-lamp store, or null: followed
    // only under the store's lock, once the store says it still holds it.
    BlfItem* lamp = nullptr;
};
