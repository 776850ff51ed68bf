/*
 * Keeps objects in order in a height-balanced binary tree whose links lie in the objects
 * themselves. Objects that compare equal form a chain behind the one that stands in the tree, and
 * only that head carries tree links. A descent takes a negative comparison to the left, a positive
 * one to the right and zero as a match. Adding and removing change the links first and then walk
 * up the parents, rotating where one side has become two levels higher. The root hangs at
 * sentinel.left and has a null parent. Add, Remove and the searches run under the tree's recursive
 * lock.
 */
#include "kernel/OSBTree.h"

#include "kernel/OSConsole.h"

#include <atomic>

namespace {

// The most comparisons any longest-match search has needed, for the log.
std::atomic<int> ambiguous_max{0};

// Null in gives null out, which is how First answers for an empty tree.
OSBTreeObj* Leftmost(OSBTreeObj* node) {
    while (node != nullptr && node->left != nullptr)
        node = node->left;
    return node;
}

OSBTreeObj* Rightmost(OSBTreeObj* node) {
    while (node != nullptr && node->right != nullptr)
        node = node->right;
    return node;
}

// The in-order neighbour of a tree node: after it (forward) or before it.
OSBTreeObj* Neighbour(OSBTreeObj* node, bool forward) {
    // With a subtree on the wanted side, the neighbour is the nearest end of that subtree.
    if (OSBTreeObj* below = forward ? node->right : node->left)
        return forward ? Leftmost(below) : Rightmost(below);
    // Otherwise climb for as long as the node is its parent's child on the wanted side. With 2
    // above 1 and 3, going forward from 1 stops at once and gives 2, while 3 climbs to the root
    // and gives null.
    while (node->parent != nullptr && (forward ? node->parent->right : node->parent->left) == node)
        node = node->parent;
    return node->parent;
}

OSBTreeObj* HeadOf(OSBTreeObj* obj) {
    while (obj->chainPrev != nullptr)
        obj = obj->chainPrev;
    return obj;
}

// Clears every link so that the object can be added again and a stale pointer never leads back
// into a tree.
void Reset(OSBTreeObj* obj) {
    obj->left = obj->right = obj->parent = nullptr;
    obj->chainPrev = obj->chainNext = nullptr;
    obj->balance = 0;
    obj->side = 0;
}

}  // namespace

// ---- OSBTreeObj -----------------------------------------------------------------

OSBTreeObj::~OSBTreeObj() = default;

int OSBTreeObj::Compare(OSBTreeObj* other) { return this < other ? 1 : 0; }

int OSBTreeObj::CompareLeft(OSBTreeObj* other) { return this < other ? 1 : 0; }

int OSBTreeObj::CompareAmbiguous(OSBTreeObj* other, int) { return this < other ? 1 : 0; }

// With a length of 0 the loop in FindAmbiguous does not run, so the search gives null.
int OSBTreeObj::CompareMaxLen() { return 0; }

// ---- OSBTree: structure -------------------------------------------------------------

OSBTree::OSBTree() { InitializeCriticalSection(&cs); }

// Deletes every object still in the tree. When the root has a chain, Remove puts the next member
// in its place, so the loop reaches the chained objects too. The inner block releases the lock
// before it is deleted.
OSBTree::~OSBTree() {
    {
        CriticalSectionLock lock(cs);
        while (OSBTreeObj* root = sentinel.left) {
            Remove(root);
            delete root;
        }
    }
    DeleteCriticalSection(&cs);
}

// Hangs now where old hangs below parent; a null parent means the root, and now may be null when a
// leaf goes. The old node must still be linked there, because its side is found by comparing
// pointers. Its own links are left to the caller.
void OSBTree::Place(OSBTreeObj* parent, OSBTreeObj* old, OSBTreeObj* now) {
    if (parent == nullptr)
        sentinel.left = now;
    else if (parent->left == old)
        parent->left = now;
    else
        parent->right = now;
    if (now != nullptr)
        now->parent = parent;
}

// Sides are 0 (left) and 1 (right); a node leaning to side d has the
// balance Lean(d). Every rebalancing step is written once for both sides.
namespace {
OSBTreeObj*& Child(OSBTreeObj* node, int side) { return side ? node->right : node->left; }
signed char Lean(int side) { return side ? 1 : -1; }
}  // namespace

// x is two levels higher on its heavy side. A single rotation lifts the
// heavy child, a double one that child's inner child; the result is the new
// root of the subtree, with balances that follow the heights below them.
OSBTreeObj* OSBTree::Rotate(OSBTreeObj* x, int heavy) {
    signed char s = Lean(heavy);
    OSBTreeObj* z = Child(x, heavy);
    // The heavy child leans inwards, so its inner child y rises two levels and its two subtrees
    // are shared out between z and x. With 1 above 3 above 2, y is 2 and ends up above 1 and 3.
    if (z->balance == -s) {
        OSBTreeObj* y = Child(z, !heavy);
        Child(z, !heavy) = Child(y, heavy);
        if (Child(z, !heavy) != nullptr)
            Child(z, !heavy)->parent = z;
        Child(x, heavy) = Child(y, !heavy);
        if (Child(x, heavy) != nullptr)
            Child(x, heavy)->parent = x;
        Place(x->parent, x, y);
        Child(y, heavy) = z;
        z->parent = y;
        Child(y, !heavy) = x;
        x->parent = y;
        // The lower subtree of y leaves its new owner one level short. If y leaned to the heavy
        // side, x received the lower one and now leans the other way, while z is even.
        x->balance = y->balance == s ? -s : 0;
        z->balance = y->balance == -s ? s : 0;
        y->balance = 0;
        return y;
    }
    Child(x, heavy) = Child(z, !heavy);
    if (Child(x, heavy) != nullptr)
        Child(x, heavy)->parent = x;
    Place(x->parent, x, z);
    Child(z, !heavy) = x;
    x->parent = z;
    // An even heavy child occurs only after a removal. The subtree then keeps its height, and both
    // nodes stay leaning, in opposite directions.
    if (z->balance == 0) {
        x->balance = s;
        z->balance = -s;
    } else {
        x->balance = 0;
        z->balance = 0;
    }
    return z;
}

void OSBTree::RebalanceAfterInsert(OSBTreeObj* node) {
    // node's subtree grew by one level; walk up until a height stays.
    for (OSBTreeObj* parent = node->parent; parent != nullptr; node = parent, parent = node->parent) {
        int side = node == parent->right;
        // The growth filled up the lower side, so this subtree is no higher than before and
        // nothing above it changes.
        if (parent->balance == -Lean(side)) {
            parent->balance = 0;
            return;
        }
        // An even node now leans and its subtree is one level higher, so the walk goes on to its
        // parent.
        if (parent->balance == 0) {
            parent->balance = Lean(side);
            continue;
        }
        // The node already leaned this way. After an insertion the rotation restores the former
        // height, so one is enough. Adding 1, 2, 3 in turn makes 2 lean right, then rotates at 1
        // and leaves 2 as the root.
        Rotate(parent, side);
        return;
    }
}

void OSBTree::RebalanceAfterRemove(OSBTreeObj* parent, bool fromLeft) {
    // The subtree on parent's fromLeft side lost a level.
    int shrunk = fromLeft ? 0 : 1;
    while (parent != nullptr) {
        OSBTreeObj* top = parent;
        // The higher side lost the level: the node is now even but its subtree is lower, so the
        // walk must continue.
        if (parent->balance == Lean(shrunk)) {
            parent->balance = 0;
        } else if (parent->balance == 0) {
            parent->balance = -Lean(shrunk);
            return;
        } else {
            // Read this before the rotation, which rewrites the sibling's balance. Unlike an
            // insertion, a removal can need a rotation at several levels on the way up.
            bool evenSibling = Child(parent, !shrunk)->balance == 0;
            top = Rotate(parent, !shrunk);
            if (evenSibling)
                return;  // the subtree kept its height
        }
        parent = top->parent;
        if (parent != nullptr)
            shrunk = parent->right == top;
    }
}

// Takes a tree node without further chain members out of the tree.
void OSBTree::Unlink(OSBTreeObj* node) {
    if (node->left != nullptr && node->right != nullptr) {
        // The leftmost of the right subtree takes the node's place first, so
        // that the node has at most one child where it then stands.
        OSBTreeObj* next = Leftmost(node->right);
        OSBTreeObj* nodeParent = node->parent;
        OSBTreeObj* nodeLeft = node->left;
        OSBTreeObj* nextParent = next->parent;
        OSBTreeObj* nextRight = next->right;
        // The links of both nodes were saved above because this exchange overwrites them. Removing
        // 2 from a tree where 2 has children 1 and 4, and 4 has left child 3, puts 3 at the top
        // and 2 below 4, where it can be cut out.
        Place(nodeParent, node, next);
        next->left = nodeLeft;
        nodeLeft->parent = next;
        // When next is the node's own right child, the general case would make a node its own
        // child, so the two are linked directly.
        if (nextParent == node) {
            next->right = node;
            node->parent = next;
        } else {
            next->right = node->right;
            node->right->parent = next;
            nextParent->left = node;
            node->parent = nextParent;
        }
        node->left = nullptr;
        node->right = nextRight;
        if (nextRight != nullptr)
            nextRight->parent = node;
        // A balance belongs to the position in the tree, not to the object, so the two change
        // places as well.
        signed char balance = node->balance;
        node->balance = next->balance;
        next->balance = balance;
    }
    OSBTreeObj* child = node->left != nullptr ? node->left : node->right;
    OSBTreeObj* parent = node->parent;
    // The side must be noted before Place, which replaces the very pointer compared here.
    bool fromLeft = parent != nullptr && parent->left == node;
    Place(parent, node, child);
    RebalanceAfterRemove(parent, fromLeft);
}

// ---- OSBTree: operations ------------------------------------------------------------

bool OSBTree::Add(OSBTreeObj* obj) {
    // The object must not be in a tree already: Reset would wipe its links while its neighbours
    // still point to it.
    CriticalSectionLock lock(cs);
    Reset(obj);
    ++count;
    OSBTreeObj* node = sentinel.left;
    if (node == nullptr) {
        sentinel.left = obj;
        return true;
    }
    for (;;) {
        int c = obj->Compare(node);
        if (c == 0) {
            // Into the chain, directly behind the element that stands in the tree.
            obj->chainNext = node->chainNext;
            // A newcomer goes second, so adding equal a, b and c in turn gives the chain a, c, b.
            // The shape of the tree is unchanged and needs no rebalancing.
            if (node->chainNext != nullptr)
                node->chainNext->chainPrev = obj;
            node->chainNext = obj;
            obj->chainPrev = node;
            return true;
        }
        node->side = c < 0 ? 0 : 1;
        // A reference to the parent's own pointer, so that storing obj in it attaches the new
        // leaf.
        OSBTreeObj*& child = c < 0 ? node->left : node->right;
        if (child == nullptr) {
            child = obj;
            obj->parent = node;
            break;
        }
        node = child;
    }
    RebalanceAfterInsert(obj);
    return true;
}

void OSBTree::Remove(OSBTreeObj* obj) {
    // The object is found by comparing, so its key must not change while it is in the tree. An
    // object that is not found keeps its links, and the count stays as it is.
    CriticalSectionLock lock(cs);
    OSBTreeObj* node = sentinel.left;
    while (node != nullptr) {
        int c = obj->Compare(node);
        if (c == 0)
            break;
        node = c < 0 ? node->left : node->right;
    }
    if (node == nullptr)
        return;
    if (obj != node) {
        OSBTreeObj* member = node->chainNext;
        while (member != nullptr && member != obj)
            member = member->chainNext;
        if (member == nullptr)
            return;  // equal key, but not in this tree
        obj->chainPrev->chainNext = obj->chainNext;
        if (obj->chainNext != nullptr)
            obj->chainNext->chainPrev = obj->chainPrev;
    } else if (OSBTreeObj* heir = node->chainNext) {
        // The next of the chain takes the node's place in the tree.
        heir->chainPrev = nullptr;
        // The heir also takes over the balance: the shape stays the same, so no rebalancing
        // follows.
        heir->left = node->left;
        heir->right = node->right;
        heir->balance = node->balance;
        if (heir->left != nullptr)
            heir->left->parent = heir;
        if (heir->right != nullptr)
            heir->right->parent = heir;
        Place(node->parent, node, heir);
    } else {
        Unlink(node);
    }
    --count;
    Reset(obj);
}

// Gives the head of the matching chain; Next with the same key as bound then visits the other
// equal elements.
OSBTreeObj* OSBTree::Find(OSBTreeObj* key) {
    CriticalSectionLock lock(cs);
    comparisons = 0;
    for (OSBTreeObj* node = sentinel.left; node != nullptr;) {
        ++comparisons;
        int c = key->Compare(node);
        if (c == 0)
            return node;
        node = c < 0 ? node->left : node->right;
    }
    return nullptr;
}

// Side 0 asks for the greatest element not above the key, side 1 for the smallest not below it.
// With 20 above 10 and 30 and a key of 25, side 0 notes 20, tries 30, goes left to null and
// returns 20; side 1 passes 20 and returns 30. Null when no element lies on that side.
OSBTreeObj* OSBTree::Nearest(OSBTreeObj* key, int side) {
    CriticalSectionLock lock(cs);
    comparisons = 0;
    OSBTreeObj* best = nullptr;
    for (OSBTreeObj* node = sentinel.left; node != nullptr;) {
        ++comparisons;
        int c = key->Compare(node);
        if (c == 0)
            return node;
        // A node on the wanted side of the key is a candidate; a closer one
        // lies beyond it, towards the key.
        if ((c > 0) == (side == 0)) {
            best = node;
            node = Child(node, !side);
        } else {
            node = Child(node, side);
        }
    }
    return best;
}

OSBTreeObj* OSBTree::FindLE(OSBTreeObj* key) { return Nearest(key, 0); }

OSBTreeObj* OSBTree::FindGE(OSBTreeObj* key) { return Nearest(key, 1); }

// Finds the first element in order that matches under CompareLeft, where several tree nodes may
// match. This needs the matching elements to stand next to each other in the order of Compare.
OSBTreeObj* OSBTree::FindLeft(OSBTreeObj* key) {
    CriticalSectionLock lock(cs);
    comparisons = 0;
    OSBTreeObj* found = sentinel.left;
    while (found != nullptr) {
        ++comparisons;
        int c = key->CompareLeft(found);
        if (c == 0)
            break;
        found = c < 0 ? found->left : found->right;
    }
    if (found == nullptr)
        return nullptr;
    // An earlier equal element lies in the left subtree, if anywhere.
    for (OSBTreeObj* node = found->left; node != nullptr;) {
        ++comparisons;
        int c = key->CompareLeft(node);
        // Each match may still have an earlier one to its left, so the search goes on there and
        // keeps the latest found.
        if (c == 0) {
            found = node;
            node = node->left;
        } else if (c > 0) {
            node = node->right;
        } else {
            break;
        }
    }
    return found;
}

OSBTreeObj* OSBTree::FindAmbiguous(OSBTreeObj* key) {
    CriticalSectionLock lock(cs);
    comparisons = 0;
    OSBTreeObj* match = nullptr;
    // Tries the longest length first, with a new descent from the root for each, so the first
    // match is also the longest. The comparisons of all lengths add up.
    for (int len = key->CompareMaxLen(); len >= 1 && match == nullptr; --len) {
        for (OSBTreeObj* node = sentinel.left; node != nullptr;) {
            ++comparisons;
            int c = key->CompareAmbiguous(node, len);
            if (c == 0) {
                match = node;
                break;
            }
            node = c < 0 ? node->left : node->right;
        }
    }
    int most = ambiguous_max.load();
    // The record is shared by all trees, whose locks differ, so it is raised by compare and
    // exchange. A failed exchange reloads most and the loop tests again; only the thread that
    // raises the record prints it.
    while (comparisons > most) {
        if (ambiguous_max.compare_exchange_weak(most, comparisons)) {
            if (Console != nullptr)
                Console->Print("OSBTree::FindAmbiguous maxcount=%d", comparisons);
            break;
        }
    }
    return match;
}

OSBTreeObj* OSBTree::First() {
    CriticalSectionLock lock(cs);
    return Leftmost(sentinel.left);
}

// Gives the head of the last chain; equal elements behind it are reached with Next.
OSBTreeObj* OSBTree::Last() {
    CriticalSectionLock lock(cs);
    return Rightmost(sentinel.left);
}

// Takes no lock itself; Next and NextLeft hold it around the call. The chain is finished first,
// then its head is looked up, because the other members have no tree links.
OSBTreeObj* OSBTree::After(OSBTreeObj* cur) const {
    if (cur->chainNext != nullptr)
        return cur->chainNext;
    return Neighbour(HeadOf(cur), true);
}

// A bound ends the walk at the first element that does not equal it; a null bound walks to the end
// of the tree. The element must still be in the tree: once removed it has no links, and the walk
// ends there.
OSBTreeObj* OSBTree::Next(OSBTreeObj* cur, OSBTreeObj* bound) {
    CriticalSectionLock lock(cs);
    OSBTreeObj* next = After(cur);
    if (next != nullptr && bound != nullptr && bound->Compare(next) != 0)
        return nullptr;
    return next;
}

OSBTreeObj* OSBTree::NextLeft(OSBTreeObj* cur, OSBTreeObj* bound) {
    CriticalSectionLock lock(cs);
    OSBTreeObj* next = After(cur);
    if (next != nullptr && bound != nullptr && bound->CompareLeft(next) != 0)
        return nullptr;
    return next;
}

OSBTreeObj* OSBTree::Previous(OSBTreeObj* cur) {
    CriticalSectionLock lock(cs);
    if (cur->chainPrev != nullptr)
        return cur->chainPrev;
    OSBTreeObj* before = Neighbour(cur, false);
    if (before == nullptr)
        return nullptr;
    // Starts from the end of the earlier chain, so that the steps mirror Next: a1, a2, b forwards
    // is b, a2, a1 backwards.
    while (before->chainNext != nullptr)
        before = before->chainNext;
    return before;
}

// Counts chained equal elements as well as those standing in the tree.
int OSBTree::Size() {
    CriticalSectionLock lock(cs);
    return count;
}
