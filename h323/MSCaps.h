#pragma once
// MSCaps: a set of media capabilities with its groups of alternatives, as
// offered in a terminal capability set, a fast-start proposal or an SDP
// offer; MSCapsGroup: one group, the capabilities of one simultaneous
// choice with the forward and reverse stream addresses chosen for it.
//
// Sets and groups belong to the thread of the call (the call-control
// thread) and are exchanged by copy. A set owns its capabilities and its
// groups; a group refers to capabilities of its set and owns its two
// addresses.

#include "kernel/OSLink.h"

class MSA;
class MSCap;

class MSCapsGroup : public OSListObj {
public:
    MSCapsGroup() = default;
    ~MSCapsGroup() override;
    MSCapsGroup(const MSCapsGroup&) = delete;
    MSCapsGroup& operator=(const MSCapsGroup&) = delete;

    // Appends a reference; the group does not own the capability.
    void Add(MSCap* cap);
    int Count() const { return static_cast<int>(caps.count); }
    MSCap* GetCap(int n) const;

    OSIndirectList caps{0};
    MSA* forward = nullptr;  // owned; null until a channel is chosen
    MSA* reverse = nullptr;
};

class MSCaps : public OSListObj {
public:
    MSCaps() = default;
    MSCaps(const MSCaps& other);
    MSCaps& operator=(const MSCaps& other);
    ~MSCaps() override;

    // Removes every group and every capability.
    void Clear();
    // Appends the capability (the set owns it) and a reference to it in the
    // group; a null group means a new group of its own.
    void Add(MSCap* cap, MSCapsGroup* group = nullptr);
    MSCapsGroup* AddGroup();
    MSCapsGroup* GetGroup(int n) const;
    int Count() const { return static_cast<int>(caps.count); }
    int GroupCount() const { return static_cast<int>(groups.count); }
    MSCap* GetCap(int n) const;

    // The n-th group's forward or reverse address, null when the group or
    // the address is missing; the group's first capability is first copied
    // into the address.
    MSA* GetForwardMSA(int n) const;
    MSA* GetReverseMSA(int n) const;

    // A capability of the codec in the first group, preferring frame counts
    // nearer the requested one (see the definition); null when none.
    MSCap* FindAudioCap(int codec, int frames) const;
    // The first capability of the group (of the whole set when group is
    // null) whose data identifier begins with the given one.
    MSCap* FindDataCap(const char* identifier, const MSCapsGroup* group = nullptr) const;

    // The same number of capabilities, each of this set with one of equal
    // codec and frames in the other, in any order.
    bool operator==(const MSCaps& other) const;

    OSIndirectList caps{1};    // owns its capabilities
    OSIndirectList groups{1};  // owns its groups

private:
    MSA* GroupMSA(int n, bool forward) const;
};
