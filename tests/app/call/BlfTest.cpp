// The busy-lamp store: items found by type and identifier, the first of
// equal ones first, and gone from every look-up once removed.

#include "app/call/Blf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BlfTest, ItemsAreFoundByTypeAndIdentifierUntilRemoved) {
    Blf blf;
    BlfItem* ext = blf.NewItem("ex", "acme.201");
    BlfItem* slot = blf.NewItem("ps", "acme.201");
    // Same type and identifier as ext: the store must keep both as separate items, not return the
    // existing one.
    BlfItem* twin = blf.NewItem("ex", "acme.201");
    ASSERT_NE(ext, nullptr);
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(blf.FindItem("ex", "acme.201"), ext) << "the first of equal items";
    EXPECT_EQ(blf.FindItem("ps", "acme.201"), slot) << "the type is part of the key";
    EXPECT_EQ(blf.FindItem("ex", "acme.20"), nullptr);
    // Joined together, "e" with "xacme.201" and "ex" with "acme.201" both read "exacme.201", so a
    // store comparing joined keys would wrongly find ext here.
    EXPECT_EQ(blf.FindItem("e", "xacme.201"), nullptr) << "type and identifier are not run together";
    EXPECT_EQ(blf.FindItem(nullptr, "acme.201"), nullptr);

    blf.RemoveItem(ext);
    EXPECT_FALSE(blf.ItemOk(ext));
    EXPECT_EQ(blf.FindItem("ex", "acme.201"), twin) << "the next equal item takes its place";
    blf.RemoveItem(ext);  // no longer held: nothing happens
    // Three items were made and one was removed; the repeated removal must not lower the count
    // again.
    EXPECT_EQ(blf.Count(), 2);

    // Removal by type takes twin but must leave slot, although slot has the same identifier.
    blf.RemoveItems("ex");
    EXPECT_FALSE(blf.ItemOk(twin));
    EXPECT_EQ(blf.FindItem("ex", "acme.201"), nullptr);
    EXPECT_TRUE(blf.ItemOk(slot));
    EXPECT_EQ(blf.FindItem("ps", "acme.201"), slot);
    EXPECT_EQ(blf.Count(), 1);
}

TEST(BlfTest, AFullStoreDropsNewItemsAndTakesThemAgainOnceRoomIsMade) {
    Blf blf;
    // The identifiers run from "0" to kMaxItems - 1, so each item can be looked up singly below.
    for (size_t i = 0; i < Blf::kMaxItems; ++i)
        ASSERT_NE(blf.NewItem("ex", std::to_string(i).c_str()), nullptr);
    EXPECT_EQ(blf.NewItem("ex", "one more"), nullptr);
    EXPECT_EQ(blf.FindItem("ex", "one more"), nullptr);
    blf.RemoveItem(blf.FindItem("ex", "7"));
    BlfItem* late = blf.NewItem("ex", "one more");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(blf.FindItem("ex", "one more"), late);
    // The new item may only take the room left by "7"; finding "4095" shows that this later item
    // was not pushed out. It needs kMaxItems to be at least 4096.
    EXPECT_NE(blf.FindItem("ex", "4095"), nullptr);
}

}  // namespace
