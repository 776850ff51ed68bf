#include "kernel/OSBTree.h"

#include "kernel/OSConsole.h"

#include <atomic>

namespace {

// The most comparisons any longest-match search has needed, for the log.
std::atomic<int> ambiguous_max{0};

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

OSBTreeObj* HeadOf(OSBTreeObj* obj) {
    while (obj->chainPrev != nullptr)
        obj = obj->chainPrev;
    return obj;
}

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

int OSBTreeObj::CompareMaxLen() { return 0; }

// ---- OSBTree: structure -------------------------------------------------------------

OSBTree::OSBTree() { InitializeCriticalSection(&cs); }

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

// The rotations return the new root of the subtree; balances follow the
// heights below them.
OSBTreeObj* OSBTree::RotateLeft(OSBTreeObj* x) {
    OSBTreeObj* z = x->right;
    x->right = z->left;
    if (z->left != nullptr)
        z->left->parent = x;
    Place(x->parent, x, z);
    z->left = x;
    x->parent = z;
    if (z->balance == 0) {
        x->balance = 1;
        z->balance = -1;
    } else {
        x->balance = 0;
        z->balance = 0;
    }
    return z;
}

OSBTreeObj* OSBTree::RotateRight(OSBTreeObj* x) {
    OSBTreeObj* z = x->left;
    x->left = z->right;
    if (z->right != nullptr)
        z->right->parent = x;
    Place(x->parent, x, z);
    z->right = x;
    x->parent = z;
    if (z->balance == 0) {
        x->balance = -1;
        z->balance = 1;
    } else {
        x->balance = 0;
        z->balance = 0;
    }
    return z;
}

OSBTreeObj* OSBTree::RotateRightLeft(OSBTreeObj* x) {
    OSBTreeObj* z = x->right;
    OSBTreeObj* y = z->left;
    z->left = y->right;
    if (y->right != nullptr)
        y->right->parent = z;
    x->right = y->left;
    if (y->left != nullptr)
        y->left->parent = x;
    Place(x->parent, x, y);
    y->right = z;
    z->parent = y;
    y->left = x;
    x->parent = y;
    x->balance = y->balance > 0 ? -1 : 0;
    z->balance = y->balance < 0 ? 1 : 0;
    y->balance = 0;
    return y;
}

OSBTreeObj* OSBTree::RotateLeftRight(OSBTreeObj* x) {
    OSBTreeObj* z = x->left;
    OSBTreeObj* y = z->right;
    z->right = y->left;
    if (y->left != nullptr)
        y->left->parent = z;
    x->left = y->right;
    if (y->right != nullptr)
        y->right->parent = x;
    Place(x->parent, x, y);
    y->left = z;
    z->parent = y;
    y->right = x;
    x->parent = y;
    x->balance = y->balance < 0 ? 1 : 0;
    z->balance = y->balance > 0 ? -1 : 0;
    y->balance = 0;
    return y;
}

void OSBTree::RebalanceAfterInsert(OSBTreeObj* node) {
    // node's subtree grew by one level; walk up until a height stays.
    for (OSBTreeObj* parent = node->parent; parent != nullptr; node = parent, parent = node->parent) {
        if (node == parent->left) {
            if (parent->balance > 0) {
                parent->balance = 0;
                return;
            }
            if (parent->balance == 0) {
                parent->balance = -1;
                continue;
            }
            if (node->balance > 0)
                RotateLeftRight(parent);
            else
                RotateRight(parent);
            return;
        }
        if (parent->balance < 0) {
            parent->balance = 0;
            return;
        }
        if (parent->balance == 0) {
            parent->balance = 1;
            continue;
        }
        if (node->balance < 0)
            RotateRightLeft(parent);
        else
            RotateLeft(parent);
        return;
    }
}

void OSBTree::RebalanceAfterRemove(OSBTreeObj* parent, bool fromLeft) {
    // The subtree on parent's fromLeft side lost a level.
    while (parent != nullptr) {
        OSBTreeObj* top;
        if (fromLeft) {
            if (parent->balance < 0) {
                parent->balance = 0;
                top = parent;
            } else if (parent->balance == 0) {
                parent->balance = 1;
                return;
            } else {
                int sibling = parent->right->balance;
                top = sibling < 0 ? RotateRightLeft(parent) : RotateLeft(parent);
                if (sibling == 0)
                    return;  // the subtree kept its height
            }
        } else {
            if (parent->balance > 0) {
                parent->balance = 0;
                top = parent;
            } else if (parent->balance == 0) {
                parent->balance = -1;
                return;
            } else {
                int sibling = parent->left->balance;
                top = sibling > 0 ? RotateLeftRight(parent) : RotateRight(parent);
                if (sibling == 0)
                    return;
            }
        }
        parent = top->parent;
        if (parent != nullptr)
            fromLeft = parent->left == top;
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
        Place(nodeParent, node, next);
        next->left = nodeLeft;
        nodeLeft->parent = next;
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
        signed char balance = node->balance;
        node->balance = next->balance;
        next->balance = balance;
    }
    OSBTreeObj* child = node->left != nullptr ? node->left : node->right;
    OSBTreeObj* parent = node->parent;
    bool fromLeft = parent != nullptr && parent->left == node;
    Place(parent, node, child);
    RebalanceAfterRemove(parent, fromLeft);
}

// ---- OSBTree: operations ------------------------------------------------------------

bool OSBTree::Add(OSBTreeObj* obj) {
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
            if (node->chainNext != nullptr)
                node->chainNext->chainPrev = obj;
            node->chainNext = obj;
            obj->chainPrev = node;
            return true;
        }
        node->side = c < 0 ? 0 : 1;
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

OSBTreeObj* OSBTree::FindLE(OSBTreeObj* key) {
    CriticalSectionLock lock(cs);
    comparisons = 0;
    OSBTreeObj* best = nullptr;
    for (OSBTreeObj* node = sentinel.left; node != nullptr;) {
        ++comparisons;
        int c = key->Compare(node);
        if (c == 0)
            return node;
        if (c > 0) {
            best = node;
            node = node->right;
        } else {
            node = node->left;
        }
    }
    return best;
}

OSBTreeObj* OSBTree::FindGE(OSBTreeObj* key) {
    CriticalSectionLock lock(cs);
    comparisons = 0;
    OSBTreeObj* best = nullptr;
    for (OSBTreeObj* node = sentinel.left; node != nullptr;) {
        ++comparisons;
        int c = key->Compare(node);
        if (c == 0)
            return node;
        if (c < 0) {
            best = node;
            node = node->left;
        } else {
            node = node->right;
        }
    }
    return best;
}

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

OSBTreeObj* OSBTree::Last() {
    CriticalSectionLock lock(cs);
    return Rightmost(sentinel.left);
}

OSBTreeObj* OSBTree::Successor(OSBTreeObj* node) const {
    if (node->right != nullptr)
        return Leftmost(node->right);
    while (node->parent != nullptr && node->parent->right == node)
        node = node->parent;
    return node->parent;
}

OSBTreeObj* OSBTree::Predecessor(OSBTreeObj* node) const {
    if (node->left != nullptr)
        return Rightmost(node->left);
    while (node->parent != nullptr && node->parent->left == node)
        node = node->parent;
    return node->parent;
}

OSBTreeObj* OSBTree::After(OSBTreeObj* cur) const {
    if (cur->chainNext != nullptr)
        return cur->chainNext;
    return Successor(HeadOf(cur));
}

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
    OSBTreeObj* before = Predecessor(cur);
    if (before == nullptr)
        return nullptr;
    while (before->chainNext != nullptr)
        before = before->chainNext;
    return before;
}

int OSBTree::Size() {
    CriticalSectionLock lock(cs);
    return count;
}
