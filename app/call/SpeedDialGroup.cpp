/*
 * Keeps a borrowed entry pointer; destroying the key leaves the entry alone.
 */
#include "app/call/SpeedDialGroup.h"

SpeedDialGroup::SpeedDialGroup(int group, SpeedDialEntry* entry) : group(group), entry(entry) {}

SpeedDialGroup::~SpeedDialGroup() = default;
