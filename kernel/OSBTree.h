#pragma once
// OSBTree: a self-balancing (AVL) search tree of caller-defined elements,
// ordered by the comparison the element class supplies. Elements with equal
// keys form a chain behind the one that stands in the tree: the first one
// added, then the others newest first. Prefix (CompareLeft) and longest-match
// (CompareAmbiguous) searches serve the directory views.
//
// Every operation takes the tree's own lock; a walk with First and Next takes
// it per step, so nothing may be added or removed by another thread during a
// walk. Elements are the caller's while they are in the tree, except that the
// tree deletes those still in it when it is destroyed.

#include "kernel/CriticalSection.h"

class OSBTreeObj {
public:
    OSBTreeObj() = default;
    OSBTreeObj(const OSBTreeObj&) = delete;
    OSBTreeObj& operator=(const OSBTreeObj&) = delete;
    virtual ~OSBTreeObj();
    // Three-way: negative when this sorts before other, 0 equal, positive
    // after. The base answers 1 when this object's address is lower.
    virtual int Compare(OSBTreeObj* other);
    // An ordering under which a key equals every element it is a prefix of.
    virtual int CompareLeft(OSBTreeObj* other);
    // Compares the first len key units only.
    virtual int CompareAmbiguous(OSBTreeObj* other, int len);
    // The key length at which longest-match searches start; 0 in the base.
    virtual int CompareMaxLen();

    OSBTreeObj* left = nullptr;
    OSBTreeObj* right = nullptr;
    OSBTreeObj* parent = nullptr;
    signed char balance = 0;    // -1 left side higher, 0 even, +1 right side higher
    unsigned char side = 0;     // taken below this node by the last insertion: 0 left, 1 right
    OSBTreeObj* chainPrev = nullptr;
    OSBTreeObj* chainNext = nullptr;
};

class OSBTree {
public:
    OSBTree();
    // Deletes the elements still in the tree.
    virtual ~OSBTree();
    OSBTree(const OSBTree&) = delete;
    OSBTree& operator=(const OSBTree&) = delete;

    // Always true.
    bool Add(OSBTreeObj* obj);
    // An element not in the tree is ignored.
    void Remove(OSBTreeObj* obj);
    OSBTreeObj* Find(OSBTreeObj* key);
    // An equal element, else the greatest before key; null when none.
    virtual OSBTreeObj* FindLE(OSBTreeObj* key);
    // An equal element, else the smallest after key; null when none.
    OSBTreeObj* FindGE(OSBTreeObj* key);
    // The first element equal to key under CompareLeft.
    OSBTreeObj* FindLeft(OSBTreeObj* key);
    // The longest match: the first equal node at each length from
    // key->CompareMaxLen() down to 1.
    OSBTreeObj* FindAmbiguous(OSBTreeObj* key);
    OSBTreeObj* First();
    OSBTreeObj* Last();
    // The element after cur (its chain first); null past the end or, with a
    // bound, at the first element that does not compare equal to it.
    OSBTreeObj* Next(OSBTreeObj* cur, OSBTreeObj* bound = nullptr);
    OSBTreeObj* NextLeft(OSBTreeObj* cur, OSBTreeObj* bound = nullptr);
    OSBTreeObj* Previous(OSBTreeObj* cur);
    int Size();
    OSBTreeObj* Root() const { return sentinel.left; }

    int comparisons = 0;  // made by the last search
    int count = 0;
    OSBTreeObj sentinel;  // its left link is the root
    CRITICAL_SECTION cs;

private:
    void Place(OSBTreeObj* parent, OSBTreeObj* old, OSBTreeObj* now);
    OSBTreeObj* Rotate(OSBTreeObj* x, int heavy);
    void RebalanceAfterInsert(OSBTreeObj* node);
    void RebalanceAfterRemove(OSBTreeObj* parent, bool fromLeft);
    void Unlink(OSBTreeObj* node);
    // The nearest element on one side of key (0 before it, 1 after it).
    OSBTreeObj* Nearest(OSBTreeObj* key, int side);
    OSBTreeObj* After(OSBTreeObj* cur) const;
};
