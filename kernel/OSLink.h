#pragma once
// The kernel's lists: intrusive rings of links. An object either is its own
// link (OSLinkListObj, in one list at a time) or is carried by a link from the
// global link pool (OSIndirectList, so that one object can be in many lists).
// Lists are not thread-safe: each belongs to one thread or to a lock of its
// owner (OSProtectedList carries its own). The link pool is shared by every
// thread under OS_CRITICAL_LINK, the innermost kernel lock.

#include "kernel/CriticalSection.h"

#include <cstdint>

class OSListObj;

// A link of a ring. A link on its own points to itself both ways; a link
// whose object is non-null counts as being in a list.
class OSLink {
public:
    OSLink() = default;
    OSLink(const OSLink&) = delete;
    OSLink& operator=(const OSLink&) = delete;
    // Unlinks the link from its ring when it is in one.
    virtual ~OSLink();
    // On a head: unlinks each element in turn and calls its Free.
    virtual void Flush();
    // Gives the link back to where it came from: the base returns a pooled
    // link to the link pool; derived classes return themselves to their pools.
    virtual void Free();

    bool InList() const { return obj != nullptr; }
    int ListLength() const;
    int PosInList(const OSListObj* object) const;
    // The object of the n-th link after this one (0-based), null past the end.
    OSListObj* operator[](int n) const;
    // True when the link lies in a block of the link pool.
    bool Validate() const;

    // Puts this link into a ring in front of before, carrying object.
    void LinkBefore(OSLink* before, OSListObj* object);
    // Takes this link out of its ring; it then carries nothing.
    void Unlink();

    static OSLink* Alloc();
    static void Initialise();
    static void GrowLinks();
    static void UnInitialise();
    static int PoolSize();

    OSLink* next = this;
    OSLink* prev = this;
    OSListObj* obj = nullptr;
    uint8_t inPool = 0;
};

// The head of a ring; carries no object, so a walk of the ring stops there.
class OSLinkHead : public OSLink {
public:
    OSLinkHead() = default;
    explicit OSLinkHead(char deleteContents) : deleteContents(deleteContents) {}
    // With delete-contents set, deletes every element first.
    ~OSLinkHead() override;
    void SetDeleteContents(char value) { deleteContents = value; }
    // Moves every link of this ring, in order, to the end of another ring.
    void MoveAllTo(OSLinkHead* to);

    char deleteContents = 0;
};

// The base of every object that can be in a list.
class OSListObj {
public:
    virtual ~OSListObj() = default;
    // True when the object answers to the text key; the base answers false.
    virtual bool IsKey(const char* key);
};

// An object that is its own link; when listed, it carries itself.
class OSLinkListObj : public OSLink, public OSListObj {
public:
    OSLinkListObj() = default;
    ~OSLinkListObj() override = default;
};

// A counted ring. Every insertion and removal made through the list counts
// the operation counter up.
class OSLinkList : public OSLinkHead {
public:
    OSLinkList() = default;
    explicit OSLinkList(char deleteContents) : OSLinkHead(deleteContents) {}

    void Append(OSLink* link, OSListObj* object);
    void Append(OSLinkListObj* object);
    void Insert(OSLink* link, OSListObj* object);
    void Insert(OSLinkListObj* object);
    void InsertAt(OSLink* before, OSLink* link, OSLinkListObj* object);
    // Unlinks a listed link; a link in no list is left alone.
    void Remove(OSLink* link);
    void Flush() override;
    // The first element answering to key: its object, the link after it and
    // its position; null, null and -1 without a match. Outputs may be null.
    virtual void Lookup(const char* key, OSListObj** object, OSLink** link, int* pos);
    int Search(const char* key);
    OSListObj* Find(const char* key);

    uint32_t count = 0;
    uint32_t operations = 0;
};

// A list of object pointers held in pooled links.
class OSIndirectList : public OSLinkList {
public:
    explicit OSIndirectList(char deleteContents = 0) : OSLinkList(deleteContents) {}
    ~OSIndirectList() override;

    void Append(OSListObj* object);
    void Insert(OSListObj* object);
    // Behind the first link carrying after; at the tail when after is absent.
    void InsertAt(OSListObj* after, OSListObj* object);
    // In front of the first link carrying before; at the head when it is absent.
    void InsertBefore(OSListObj* before, OSListObj* object);
    // Takes out the first link carrying object; the object is untouched.
    void Remove(OSListObj* object);
    void Flush() override;
    // Consistency check for diagnosis; a broken list is fatal.
    void Validate(const char* where);

    OSListObj* FirstObject() const { return next->obj; }
    OSListObj* LastObject() const { return prev->obj; }

private:
    OSLink* LinkOf(const OSListObj* object) const;
    void Put(OSLink* before, OSListObj* object);
};

// An indirect list whose changes run under its own lock. A caller that walks
// the list takes the lock itself.
class OSProtectedList : public OSIndirectList {
public:
    explicit OSProtectedList(char deleteContents = 0);
    ~OSProtectedList() override;

    void Append(OSListObj* object);
    void Insert(OSListObj* object);
    void Remove(OSListObj* object);
    void Flush() override;
    OSListObj* FirstObject();
    OSListObj* LastObject();

    CRITICAL_SECTION cs;
};

// A walking position over a ring: the head and the current link.
//   for (OSListObj* o; (o = it.Next()) != nullptr;) ...
// takes the next position before the body runs, so the body may unlink o.
class OSLinkIterator {
public:
    explicit OSLinkIterator(OSLink* head) { Init(head); }
    void Init(OSLink* head) {
        this->head = head;
        current = head->next;
    }
    // The object at the current position (null at the end), then one step on.
    OSListObj* Next() {
        OSListObj* object = current->obj;
        if (object != nullptr && current != head)
            current = current->next;
        return object;
    }
    OSListObj* Current() const { return current->obj; }
    // The object of the n-th link after the head (0 or less: the first).
    OSListObj* operator[](int n) const;
    // Moves to the n-th link after the head, stopping at the head.
    void Goto(int n);

    OSLink* head = nullptr;
    OSLink* current = nullptr;
};

class OSListIterator : public OSLinkIterator {
public:
    explicit OSListIterator(OSLinkList* list) : OSLinkIterator(list) {}
    void Init(OSLinkList* list) { OSLinkIterator::Init(list); }
};
