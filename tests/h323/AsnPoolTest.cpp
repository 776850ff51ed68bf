#include "h323/AsnPool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Many blocks of each size at once (more than one refill of a thread's
// cache), each filled to its full size: none overlaps another, each is
// aligned for any scalar, and blocks given back serve again.
TEST(AsnPoolTest, BlocksOfEverySizeAreDistinctAlignedAndReused) {
    for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{168}, std::size_t{256},
                             std::size_t{257}, std::size_t{1000}, AsnPool::kLargest, AsnPool::kLargest + 1}) {
        SCOPED_TRACE(size);
        for (int round = 0; round < 2; ++round) {
            std::vector<unsigned char*> blocks;
            for (int i = 0; i < 700; ++i) {
                auto* block = static_cast<unsigned char*>(AsnPool::Take(size));
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
                std::memset(block, i & 0xFF, size);
                blocks.push_back(block);
            }
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                const unsigned char expected = static_cast<unsigned char>(i & 0xFF);
                EXPECT_EQ(blocks[i][0], expected);
                EXPECT_EQ(blocks[i][size - 1], expected);
            }
            for (unsigned char* block : blocks)
                AsnPool::Give(block, size);
        }
    }
    AsnPool::Give(nullptr, 16);
}

#if defined(__SANITIZE_ADDRESS__)
// The pool keeps AddressSanitizer's eye on values: a use of a value after
// its Free still stops the program.
TEST(AsnPoolDeathTest, AGivenBlockCannotBeTouched) {
    EXPECT_DEATH(
        {
            auto* block = static_cast<unsigned char*>(AsnPool::Take(64));
            AsnPool::Give(block, 64);
            static_cast<volatile unsigned char*>(block)[8] = 1;
        },
        "heap-use-after-free");
}
#endif

}  // namespace
