/*
 * Tests the pool of links and the two kinds of list built on links, together with their iterator.
 * An indirect list takes a link from the pool for each entry, so one object can be entered several
 * times; elements with their own link can be in one list at a time. The indirect list is compared
 * with std::list over a long random run, while the other tests pin down positions, ownership and
 * the fatal messages for misuse.
 */
#include "kernel/OSLink.h"

#include "kernel/KernelCfg.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

struct Item : OSLinkListObj {
    explicit Item(int v) : value(v) {}
    bool IsKey(const char* key) override { return std::to_string(value) == key; }
    int value;
};

struct Plain : OSListObj {
    explicit Plain(int v) : value(v) {}
    bool IsKey(const char* key) override { return std::to_string(value) == key; }
    int value;
};

struct Counted : OSListObj {
    explicit Counted(int* deaths) : deaths(deaths) {}
    ~Counted() override { ++*deaths; }
    int* deaths;
};

// The cast is unchecked, so this may be used only on lists that hold nothing but Plain objects.
std::vector<int> Values(OSLinkList& list) {
    std::vector<int> values;
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        values.push_back(static_cast<Plain*>(o)->value);
    return values;
}

}  // namespace

TEST(OSLinkPoolTest, EmptyPoolGrowsByOneFullStep) {
    // Drain the pool, then the next allocation adds a whole step of links.
    std::vector<OSLink*> taken;
    while (OSLink::PoolSize() > 0)
        taken.push_back(OSLink::Alloc());
    OSLink* extra = OSLink::Alloc();
    // One link of the new step is already in use as extra, hence the minus one: a step of 100
    // would leave 99 in the pool.
    EXPECT_EQ(OSLink::PoolSize(), static_cast<int>(KERNELCFG->linkStep) - 1);
    EXPECT_TRUE(extra->Validate());
    // Last in, first out.
    extra->Free();
    EXPECT_EQ(OSLink::Alloc(), extra);
    extra->Free();
    for (OSLink* link : taken)
        link->Free();
    // A link made on the stack did not come from the pool, and Validate must tell the difference.
    OSLink outside;
    EXPECT_FALSE(outside.Validate());
}

// The two mistakes have separate messages: releasing a link twice, and releasing one that the pool
// never handed out.
TEST(OSLinkPoolTest, MisusedLinksAreFatal) {
    EXPECT_DEATH(
        {
            OSLink* link = OSLink::Alloc();
            link->Free();
            link->Free();
        },
        "OSLink::Free already free");
    EXPECT_DEATH(
        {
            OSLink outside;
            outside.Free();
        },
        "OSLink::Free corrupt link");
}

TEST(OSIndirectListTest, RandomOperationsAgreeWithStdList) {
    // The fixed seed makes a failing step number reproducible.
    std::mt19937 random(7);
    // All forty objects are built before the list takes a pointer to one, because growing the
    // vector moves its elements.
    std::vector<Plain> objects;
    for (int i = 0; i < 40; ++i)
        objects.emplace_back(i);
    OSIndirectList list(0);
    std::list<int> model;
    int before = OSLink::PoolSize();
    for (int step = 0; step < 4000; ++step) {
        Plain* object = &objects[random() % objects.size()];
        Plain* other = &objects[random() % objects.size()];
        // This is the first occurrence of other, or the end when it is absent. The model's
        // insertions rely on that distinction.
        auto where = std::find(model.begin(), model.end(), other->value);
        switch (random() % 6) {
            case 0:
                list.Append(object);
                model.push_back(object->value);
                break;
            case 1:
                list.Insert(object);
                model.push_front(object->value);
                break;
            case 2:
                list.InsertAt(other, object);
                // InsertAt goes behind the first occurrence, or to the tail when there is none.
                // With 5, 7, 5 in the list, placing 9 at 5 gives 5, 9, 7, 5.
                model.insert(where == model.end() ? where : std::next(where), object->value);
                break;
            case 3:
                list.InsertBefore(other, object);
                // InsertBefore goes in front of the first occurrence, but to the head when there
                // is none, the opposite end from InsertAt.
                model.insert(where == model.end() ? model.begin() : where, object->value);
                break;
            // Takes both 4 and 5, so a third of the steps are removals. A removal drops only the
            // first occurrence, and an absent object changes nothing.
            default: {
                list.Remove(object);
                auto found = std::find(model.begin(), model.end(), object->value);
                if (found != model.end())
                    model.erase(found);
            }
        }
        ASSERT_EQ(Values(list), std::vector<int>(model.begin(), model.end())) << "step " << step;
        ASSERT_EQ(list.count, model.size());
    }
    list.Validate("test");
    EXPECT_EQ(list.ListLength(), static_cast<int>(model.size()));
    list.Flush();
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(OSLink::PoolSize(), before) << "every link went back to the pool";
}

TEST(OSIndirectListTest, PositionsLookupsAndNulls) {
    Plain a(1), b(2), c(3);
    OSIndirectList list(0);
    list.Append(&a);
    list.Append(nullptr);
    list.Append(&b);
    list.Append(&c);
    EXPECT_EQ(list.count, 3u) << "a null object is ignored";
    EXPECT_EQ(list.PosInList(&b), 1);
    EXPECT_EQ(list.PosInList(nullptr), -1);
    EXPECT_EQ(list[2], &c);
    EXPECT_EQ(list[-1], nullptr);
    EXPECT_EQ(list[3], nullptr);
    EXPECT_EQ(list.Search("3"), 2);
    EXPECT_EQ(list.Find("2"), &b);
    EXPECT_EQ(list.Search("9"), -1);
    EXPECT_EQ(list.Find("9"), nullptr);

    OSListObj* object = nullptr;
    OSLink* after = nullptr;
    int pos = 0;
    list.Lookup("1", &object, &after, &pos);
    EXPECT_EQ(object, &a);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(after->obj, &b) << "the walking position after the match";
    // A failed lookup must overwrite all three results, which still hold values from the
    // successful one.
    list.Lookup("nope", &object, &after, &pos);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(after, nullptr);
    EXPECT_EQ(pos, -1);
    // Each result pointer may be null when the caller does not want that value.
    list.Lookup("1", nullptr, nullptr, nullptr);

    EXPECT_EQ(list.FirstObject(), &a);
    EXPECT_EQ(list.LastObject(), &c);
    list.Remove(&b);
    // The second removal finds nothing, so the count goes from 3 to 2 and stays there.
    list.Remove(&b);
    EXPECT_EQ(list.count, 2u);
}

TEST(OSIndirectListTest, DeleteContentsDeletesOnFlushAndDestruction) {
    int deaths = 0;
    {
        OSIndirectList list(1);
        list.Append(new Counted(&deaths));
        list.Append(new Counted(&deaths));
        list.Flush();
        EXPECT_EQ(deaths, 2);
        // The list stays usable after Flush. This third object is left for the destructor, which
        // brings the deaths from 2 to 3.
        list.Append(new Counted(&deaths));
    }
    EXPECT_EQ(deaths, 3);
    {
        // Declared before the list, so it outlives it. A list made with 0 must not delete this
        // stack object, and the fourth death comes when the object itself leaves scope.
        Counted kept(&deaths);
        OSProtectedList list(0);
        list.Append(&kept);
        EXPECT_EQ(list.FirstObject(), &kept);
        EXPECT_EQ(list.LastObject(), &kept);
    }
    EXPECT_EQ(deaths, 4) << "only the object's own destructor";
}

TEST(OSIndirectListTest, ValidateCatchesAWrongCount) {
    Plain a(1);
    OSIndirectList list(0);
    list.Append(&a);
    list.count = 5;
    EXPECT_DEATH(list.Validate("here"), "OSIndirectList .* incorrect length size=5 count=1 in here");
    // The true count is put back so that the list is consistent when its destructor runs.
    list.count = 1;
}

TEST(OSLinkListTest, OwnLinksAndTheirMisuse) {
    Item a(1), b(2), c(3);
    OSLinkList list;
    list.Append(&b);
    list.Insert(&a);
    list.InsertAt(&list, &c, &c);  // in front of the head: at the tail
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(list.operations, 3u);
    EXPECT_EQ(list.PosInList(&c), 2);
    EXPECT_EQ(list.Find("2"), static_cast<OSListObj*>(&b));

    // A death test runs its statement in a child process, so these refused calls leave the lists
    // here unchanged.
    EXPECT_DEATH(list.Append(&a), "OSLinkList::Append Obj of link that is already in a list");
    EXPECT_DEATH(list.Insert(&a), "OSLinkList::Insert Obj of link that is already in a list");
    OSLinkList other;
    EXPECT_DEATH(other.Append(&b), "OSLinkList::Append Obj of link that is already in a list");
    // The link is part of the element, so it has to leave one list before another will accept it.
    list.Remove(&b);
    other.Append(&b);
    EXPECT_EQ(other.count, 1u);

    Item loose(9);
    list.Remove(&loose);
    EXPECT_EQ(list.count, 2u) << "removing a link in no list changes nothing";
    // Three insertions and one real removal make four; the attempt on loose is not counted.
    EXPECT_EQ(list.operations, 4u);
    {
        Item dies(4);
        list.Append(&dies);
    }
    EXPECT_EQ(list.ListLength(), 2) << "a destroyed element leaves its ring";
    list.Remove(&a);
    list.Remove(&c);
    other.Remove(&b);
}

TEST(OSLinkListTest, HeadWithDeleteContentsDeletesItsElements) {
    // Static because a local struct cannot use the automatic variables of the function around it.
    // It is reset below so that a repeated run starts from zero.
    static int deaths;
    deaths = 0;
    struct Dying : OSLinkListObj {
        ~Dying() override { ++deaths; }
    };
    {
        OSLinkList list(1);
        list.Append(new Dying);
        list.Append(new Dying);
    }
    EXPECT_EQ(deaths, 2);
}

TEST(OSLinkIteratorTest, IndexingGotoAndUnlinkingWhileWalking) {
    Plain a(1), b(2), c(3);
    OSIndirectList list(0);
    // Started while the list is still empty, where both walking and indexing must give null.
    OSListIterator empty(&list);
    EXPECT_EQ(empty.Next(), nullptr);
    EXPECT_EQ(empty[0], nullptr);
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);

    OSListIterator it(&list);
    EXPECT_EQ(it[-1], &a) << "a negative index gives the first object";
    EXPECT_EQ(it[2], &c);
    EXPECT_EQ(it[3], nullptr);
    // Goto counts from zero, so 1 is the second object.
    it.Goto(1);
    EXPECT_EQ(it.Current(), &b);
    it.Goto(10);
    EXPECT_EQ(it.Current(), nullptr) << "Goto stops at the head";
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_EQ(it.Next(), nullptr) << "the end stays the end";

    // Removing the object just taken is safe: the position has moved on.
    it.Init(&list);
    std::vector<int> seen;
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        seen.push_back(static_cast<Plain*>(o)->value);
        list.Remove(o);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.count, 0u);
}
