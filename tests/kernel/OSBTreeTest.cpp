/*
 * Tests the balanced tree through two element types, one keyed by text for the prefix and
 * longest-match searches and one by integer for structure and bulk use. The tree orders elements
 * solely through their comparison overrides, and elements with equal keys hang in a chain behind
 * one node. Helpers check the links and balances recursively, or collect a forward walk for
 * comparison with a model. The tree owns what it holds; whatever is removed must be deleted by the
 * test.
 */
#include "kernel/OSBTree.h"

#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// An element keyed by a text, with a tag to tell equal keys apart.
struct Entry : OSBTreeObj {
    explicit Entry(std::string key, int tag = 0) : key(std::move(key)), tag(tag) {}
    static int Sign(int v) { return (v > 0) - (v < 0); }
    // The sign is normalised because string comparison promises only a negative, zero or positive
    // result, not -1, 0 or 1.
    int Compare(OSBTreeObj* other) override { return Sign(key.compare(static_cast<Entry*>(other)->key)); }
    // A key equals every element it is a prefix of.
    int CompareLeft(OSBTreeObj* other) override {
        const std::string& them = static_cast<Entry*>(other)->key;
        // The other key is cut to this key's length, so \"200\" equals \"2001\". It does not work
        // the other way round: \"2001\" against \"200\" stays greater.
        return Sign(key.compare(0, key.size(), them, 0, std::min(key.size(), them.size())));
    }
    int CompareAmbiguous(OSBTreeObj* other, int len) override {
        const std::string& them = static_cast<Entry*>(other)->key;
        // With a key shorter than len, the full keys decide, so a short entry cannot pass as a
        // match of that length. For \"30005\", len 4 matches \"3000\", while \"30\" compares as
        // smaller.
        if (static_cast<int>(key.size()) < len || static_cast<int>(them.size()) < len)
            return Sign(key.compare(them));
        return Sign(key.compare(0, len, them, 0, len));
    }
    int CompareMaxLen() override { return static_cast<int>(key.size()); }

    std::string key;
    int tag;
};

struct Number : OSBTreeObj {
    explicit Number(int v) : value(v) {}
    int Compare(OSBTreeObj* other) override {
        // Two comparisons are used in place of a subtraction, which could overflow for distant
        // values.
        int them = static_cast<Number*>(other)->value;
        return (value > them) - (value < them);
    }
    int value;
};

int Height(const OSBTreeObj* node) {
    return node == nullptr ? 0 : 1 + std::max(Height(node->left), Height(node->right));
}

// Balances, parents and order of the whole tree; returns the height.
int CheckNode(const OSBTreeObj* node, const OSBTreeObj* parent) {
    if (node == nullptr)
        return 0;
    EXPECT_EQ(node->parent, parent);
    EXPECT_EQ(node->chainPrev, nullptr) << "a tree node heads its chain";
    int left = CheckNode(node->left, node);
    int right = CheckNode(node->right, node);
    // Heights are recomputed from the leaves up and do not trust the stored balance, which counts
    // right minus left: a right side one level deeper gives 1.
    EXPECT_EQ(node->balance, right - left);
    return 1 + std::max(left, right);
}

std::vector<int> Walk(OSBTree& tree) {
    std::vector<int> order;
    for (OSBTreeObj* o = tree.First(); o != nullptr; o = tree.Next(o))
        order.push_back(static_cast<Number*>(o)->value);
    return order;
}

}  // namespace

// The first element stays in the tree as head and later equals go directly behind it. Adding tags
// 1, 2, 3 therefore walks as 1, 3, 2, followed by B with its default tag 0.
TEST(OSBTreeTest, EqualKeysChainBehindTheFirstNewestFirst) {
    OSBTree tree;
    auto* a1 = new Entry("A", 1);
    auto* a2 = new Entry("A", 2);
    auto* a3 = new Entry("A", 3);
    auto* b = new Entry("B");
    tree.Add(b);
    tree.Add(a1);
    tree.Add(a2);
    tree.Add(a3);
    EXPECT_EQ(tree.Size(), 4);
    std::vector<int> tags;
    for (OSBTreeObj* o = tree.First(); o != nullptr; o = tree.Next(o))
        tags.push_back(static_cast<Entry*>(o)->tag);
    EXPECT_EQ(tags, (std::vector<int>{1, 3, 2, 0}));
    // Backwards: the reverse walk.
    tags.clear();
    for (OSBTreeObj* o = tree.Last(); o != nullptr; o = tree.Previous(o))
        tags.push_back(static_cast<Entry*>(o)->tag);
    EXPECT_EQ(tags, (std::vector<int>{0, 2, 3, 1}));
    // A bound stops the walk at the first other key.
    Entry bound("A");
    // The oldest chained element is the last \"A\" in the walk, so the next step would reach B,
    // which differs from the bound.
    EXPECT_EQ(tree.Next(a2, &bound), nullptr);
    EXPECT_EQ(tree.Next(a3, &bound), a2);
    // The head leaves: the next of its chain stands in the tree.
    tree.Remove(a1);
    EXPECT_EQ(tree.Find(&bound), a3);
    EXPECT_EQ(a3->chainNext, a2);
    delete a1;
    Entry absent("A", 9);
    tree.Remove(&absent);  // equal key, not in the tree: ignored
    EXPECT_EQ(tree.Size(), 3);
}

TEST(OSBTreeTest, AscendingInsertionsStayShallow) {
    OSBTree tree;
    for (int i = 1; i <= 1000; ++i)
        tree.Add(new Number(i));
    // Without rebalancing, ascending keys would form a list 1000 deep. An AVL tree of 1000 nodes
    // is at most about 1.44 * log2(1002), or 14 levels.
    EXPECT_LE(Height(tree.Root()), 14);
    CheckNode(tree.Root(), nullptr);
    Number key(500);
    tree.Find(&key);
    EXPECT_LE(tree.comparisons, 14);
}

TEST(OSBTreeTest, RandomUseAgreesWithAMultimap) {
    // The fixed seed makes a failing sequence repeatable.
    std::mt19937 random(23);
    OSBTree tree;
    std::multimap<int, Number*> model;
    std::map<int, std::list<Number*>> chains;  // the order the tree walks equal keys in
    std::vector<std::unique_ptr<Number>> out;  // elements not in the tree
    for (int step = 0; step < 4000; ++step) {
        // Three of five draws insert and two remove, so the tree keeps growing while both paths
        // are exercised. An empty model forces an insertion, because the modulo below needs a
        // nonzero size.
        if (model.empty() || random() % 5 < 3) {
            auto* n = new Number(static_cast<int>(random() % 300));
            tree.Add(n);
            model.emplace(n->value, n);
            auto& chain = chains[n->value];
            // Mirrors the tree's chain order: a first element becomes the head, and a later one
            // goes to the second place, directly behind it.
            chain.insert(chain.empty() ? chain.end() : std::next(chain.begin()), n);
        } else {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            Number* n = it->second;
            tree.Remove(n);
            model.erase(it);
            chains[n->value].remove(n);
            // Removal hands the element back, so it needs an owner here. Keeping it alive to the
            // end also stops its address from being reused by a later element.
            out.emplace_back(n);
        }
        // The full comparison visits the whole tree, so it runs only at every hundredth step.
        if (step % 100 != 0)
            continue;
        ASSERT_EQ(tree.Size(), static_cast<int>(model.size()));
        int height = CheckNode(tree.Root(), nullptr);
        int heads = 0;
        for (auto& [value, chain] : chains)
            heads += !chain.empty();
        // The height depends on distinct keys, not on the element count, since equal keys share a
        // node. With 254 heads the limit is 1.45 * 8 = 11.6, so at most 11 levels.
        EXPECT_LE(height, 1.45 * std::log2(heads + 2)) << "AVL height bound";
        std::vector<int> walked = Walk(tree);
        std::vector<int> expected;
        std::vector<Number*> elements;
        for (auto& [value, chain] : chains) {
            for (Number* n : chain) {
                expected.push_back(value);
                elements.push_back(n);
            }
        }
        ASSERT_EQ(walked, expected);
        size_t i = 0;
        for (OSBTreeObj* o = tree.First(); o != nullptr; o = tree.Next(o), ++i)
            ASSERT_EQ(o, elements[i]);
        // Elements have values from 0 to 299, so -1 and 300 probe beyond both ends, where -999
        // stands for nothing found on either side.
        for (int probe : {-1, 0, 150, 299, 300}) {
            Number key(probe);
            auto ge = model.lower_bound(probe);
            OSBTreeObj* found = tree.FindGE(&key);
            EXPECT_EQ(found == nullptr ? -999 : static_cast<Number*>(found)->value,
                      ge == model.end() ? -999 : ge->first);
            // The last element not above the probe is the one before upper_bound, provided that is
            // not the beginning.
            auto le = model.upper_bound(probe);
            found = tree.FindLE(&key);
            EXPECT_EQ(found == nullptr ? -999 : static_cast<Number*>(found)->value,
                      le == model.begin() ? -999 : std::prev(le)->first);
        }
    }
    // The tree deletes what it still holds.
}

TEST(OSBTreeTest, SearchesBeyondTheEndsFindNothing) {
    OSBTree tree;
    EXPECT_EQ(tree.First(), nullptr);
    tree.Add(new Number(10));
    tree.Add(new Number(20));
    Number small(5), large(25), between(15);
    EXPECT_EQ(tree.FindLE(&small), nullptr);
    EXPECT_EQ(tree.FindGE(&large), nullptr);
    EXPECT_EQ(static_cast<Number*>(tree.FindLE(&between))->value, 10);
    EXPECT_EQ(static_cast<Number*>(tree.FindGE(&between))->value, 20);
    EXPECT_EQ(tree.Find(&between), nullptr);
}

TEST(OSBTreeTest, PrefixAndLongestMatchSearches) {
    OSBTree tree;
    for (const char* key : {"200", "2001", "2002", "201", "30", "3000"})
        tree.Add(new Entry(key));
    Entry prefix("200");
    OSBTreeObj* first = tree.FindLeft(&prefix);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(static_cast<Entry*>(first)->key, "200");
    std::vector<std::string> under;
    // The prefix goes into each step as the bound, so the walk ends before \"201\".
    for (OSBTreeObj* o = first; o != nullptr; o = tree.NextLeft(o, &prefix))
        under.push_back(static_cast<Entry*>(o)->key);
    EXPECT_EQ(under, (std::vector<std::string>{"200", "2001", "2002"}));
    Entry none("4");
    EXPECT_EQ(tree.FindLeft(&none), nullptr);

    TestConsole().Clear();
    Entry dialled("30005");
    // \"200\", \"201\" and \"30\" are there as distractors: \"30\" is also a prefix of the number,
    // but a shorter one than \"3000\".
    OSBTreeObj* match = tree.FindAmbiguous(&dialled);
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(static_cast<Entry*>(match)->key, "3000") << "the longest entry the number starts with";
    EXPECT_GT(tree.comparisons, 0);
    EXPECT_TRUE(TestConsole().Contains("OSBTree::FindAmbiguous maxcount="));
    Entry unknown("9");
    EXPECT_EQ(tree.FindAmbiguous(&unknown), nullptr);
}
