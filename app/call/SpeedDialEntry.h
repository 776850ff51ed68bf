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

class SpeedDialEntry : public OSListObj {
public:
    static constexpr int kDefaultPriority = 50;

    // The text on the key; rewritten for park and pickup keys.
    UString label;
    // The description; one beginning with ":" gives the key its own label
    // (the text after the colon).
    UString name;
    UString number;
    UString prefix;
    UString text;
    // The park slot's state, 0 when free.
    int lampState = 0;
    int slot = 0;
    int priority = kDefaultPriority;
    // The busy-lamp item of the extension while it rings; null otherwise.
    BlfItem* ringing = nullptr;
};
