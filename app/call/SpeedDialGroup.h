#pragma once
// SpeedDialGroup: one key of the controller's speed-dial pages. On the root
// page an element is a group (its number, the header entry it shows, its
// keys) or a plain key (group -1); every element's own list ends with a
// back key (no entry). The element owns its list and the elements in it;
// the entries belong to the phone application's speed-dial list.
// Interface thread only.

#include "kernel/OSLink.h"

class SpeedDialEntry;

class SpeedDialGroup : public OSListObj {
public:
    static constexpr int kNoGroup = -1;

    SpeedDialGroup(int group, SpeedDialEntry* entry);
    ~SpeedDialGroup() override;
    SpeedDialGroup(const SpeedDialGroup&) = delete;
    SpeedDialGroup& operator=(const SpeedDialGroup&) = delete;

    int group;
    // Null for the back key, and for a group whose header is not known.
    SpeedDialEntry* entry;
    // Of SpeedDialGroup*, owned.
    OSIndirectList keys{1};
};
