/*
 * Keeps the capabilities of a set in one owning list, while its groups hold plain pointers into
 * that list and own just their two addresses. This sets the order of work: groups are dropped
 * before capabilities, and a copy clones the capabilities first and then rebuilds the groups by
 * position. Lookups hand out pointers into the set, so a result is valid only until the set is
 * cleared, assigned to or destroyed.
 */
#include "h323/MSCaps.h"

#include "h323/MSA.h"
#include "h323/MSCap.h"

#include <cstring>

// ---- MSCapsGroup ------------------------------------------------------------

MSCapsGroup::~MSCapsGroup() {
    delete forward;
    delete reverse;
}

void MSCapsGroup::Add(MSCap* cap) { caps.Append(cap); }

MSCap* MSCapsGroup::GetCap(int n) const { return n < 0 ? nullptr : static_cast<MSCap*>(caps[n]); }

// ---- MSCaps ---------------------------------------------------------------------

MSCaps::MSCaps(const MSCaps& other) : OSListObj() { *this = other; }

MSCaps::~MSCaps() { Clear(); }

void MSCaps::Clear() {
    // Groups first: they refer to the capabilities.
    groups.Flush();
    caps.Flush();
}

// A null capability is ignored before a group is made for it, so no empty group appears. The
// capability must not already be in an owning list, or it would be deleted twice.
void MSCaps::Add(MSCap* cap, MSCapsGroup* group) {
    if (cap == nullptr)
        return;
    caps.Append(cap);
    (group != nullptr ? group : AddGroup())->Add(cap);
}

MSCapsGroup* MSCaps::AddGroup() {
    auto* group = new MSCapsGroup();
    groups.Append(group);
    return group;
}

MSCapsGroup* MSCaps::GetGroup(int n) const { return n < 0 ? nullptr : static_cast<MSCapsGroup*>(groups[n]); }

MSCap* MSCaps::GetCap(int n) const { return n < 0 ? nullptr : static_cast<MSCap*>(caps[n]); }

// Although const, this writes into the group's address: a call that finds one overwrites its cap
// with the group's current first capability. An empty group leaves cap as it was.
MSA* MSCaps::GroupMSA(int n, bool forward) const {
    MSCapsGroup* group = GetGroup(n);
    if (group == nullptr)
        return nullptr;
    MSA* msa = forward ? group->forward : group->reverse;
    if (msa == nullptr)
        return nullptr;
    if (MSCap* first = group->GetCap(0))
        msa->cap = *first;
    return msa;
}

MSA* MSCaps::GetForwardMSA(int n) const { return GroupMSA(n, true); }

MSA* MSCaps::GetReverseMSA(int n) const { return GroupMSA(n, false); }

MSCap* MSCaps::FindAudioCap(int codec, int frames) const {
    MSCapsGroup* group = GetGroup(0);
    if (group == nullptr)
        return nullptr;
    MSCap* candidate = nullptr;
    OSListIterator it(&group->caps);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* cap = static_cast<MSCap*>(obj);
        if (cap->codec != codec)
            continue;
        if (candidate == nullptr) {
            candidate = cap;
            continue;
        }
        // The first match of the codec fixes the side: a candidate above the requested count can
        // only move down to another above it, and one at or below can only move up as far as it.
        // With 20 requested, the counts 40, 30, 10 give 30, and 5, 10, 30 give 10.
        bool nearerAbove = cap->frames > frames && cap->frames < candidate->frames;
        bool nearerBelow = cap->frames <= frames && cap->frames > candidate->frames;
        if (nearerAbove || nearerBelow)
            candidate = cap;
    }
    return candidate;
}

MSCap* MSCaps::FindDataCap(const char* identifier, const MSCapsGroup* group) const {
    if (identifier == nullptr)
        return nullptr;
    std::size_t length = std::strlen(identifier);
    OSListIterator it(const_cast<OSIndirectList*>(group != nullptr ? &group->caps : &caps));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* cap = static_cast<MSCap*>(obj);
        // An entry shorter than the identifier does not match; an empty identifier matches the
        // first entry that has a data identifier.
        if (!cap->dataId.empty() && cap->dataId.compare(0, length, identifier) == 0)
            return cap;
    }
    return nullptr;
}

// Groups and their addresses are not compared.
bool MSCaps::operator==(const MSCaps& other) const {
    if (Count() != other.Count())
        return false;
    OSListIterator mine(const_cast<OSIndirectList*>(&caps));
    for (OSListObj* obj; (obj = mine.Next()) != nullptr;) {
        auto* cap = static_cast<MSCap*>(obj);
        bool found = false;
        OSListIterator theirs(const_cast<OSIndirectList*>(&other.caps));
        for (OSListObj* o; !found && (o = theirs.Next()) != nullptr;)
            found = *static_cast<MSCap*>(o) == *cap;
        if (!found)
            return false;
    }
    return true;
}

MSCaps& MSCaps::operator=(const MSCaps& other) {
    // Without this check, assigning a set to itself would clear the source before it is copied.
    if (this == &other)
        return *this;
    Clear();
    // The order must be kept here: the groups below find each clone by its index in the source
    // list.
    OSListIterator source(const_cast<OSIndirectList*>(&other.caps));
    for (OSListObj* obj; (obj = source.Next()) != nullptr;)
        caps.Append(new MSCap(*static_cast<MSCap*>(obj)));
    OSListIterator sourceGroups(const_cast<OSIndirectList*>(&other.groups));
    for (OSListObj* obj; (obj = sourceGroups.Next()) != nullptr;) {
        auto* from = static_cast<MSCapsGroup*>(obj);
        MSCapsGroup* to = AddGroup();
        // Each reference points at the copy in the same position; one to
        // a capability outside the source set has no copy to point at.
        OSListIterator refs(&from->caps);
        for (OSListObj* ref; (ref = refs.Next()) != nullptr;) {
            int position = other.caps.PosInList(ref);
            if (position >= 0)
                to->Add(GetCap(position));
        }
        if (from->forward != nullptr)
            to->forward = new MSA(*from->forward);
        if (from->reverse != nullptr)
            to->reverse = new MSA(*from->reverse);
    }
    return *this;
}
