/*
 * Checks the configuration the kernel runs with when it is given none, the shared mutex attribute,
 * and a restart on memory supplied by the caller. The first two only read global state. The
 * restart replaces that state, so it is confined to a child process that reports through its exit
 * code.
 */
#include "kernel/KernelCfg.h"

#include "kernel/OSBuf.h"
#include "kernel/OSMemPool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

TEST(KernelCfgTest, NullConfigurationStartsWithTheBuiltInDefaults) {
    // The test main starts the kernel with no configuration of its own.
    ASSERT_EQ(KERNELCFG, &default_cfg);
    const uint32_t expected[12] = {0, 100, 600, 1740, 100, 25, 25, 55, 50, 400, 4000, 500};
    // Reading the structure as twelve consecutive 32-bit words pins the field order and layout as
    // well as the values.
    const auto* words = reinterpret_cast<const uint32_t*>(KERNELCFG);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(words[i], expected[i]) << "word " << i;
    EXPECT_EQ(OS_POSIX_OK, 1);
}

TEST(KernelCfgTest, SharedMutexAttributeIsRecursive) {
    int type = 0;
    ASSERT_EQ(pthread_mutexattr_gettype(&std_mutex_attr, &type), 0);
    EXPECT_EQ(type, PTHREAD_MUTEX_RECURSIVE);
}

// Exit code 1 means the pools were not set up as configured, and 2 that a buffer lay outside the
// area or that cleanup returned no memory. The area and configuration are static, so they outlive
// the block's locals.
TEST(KernelCfgTest, AMemoryAreaServesTheKernelsPools) {
    // Restarting the kernel happens in a child process of its own.
    EXPECT_EXIT(
        {
            os_cleanup();
            static KernelCfg cfg;
            cfg.bufCount[0] = 3;
            cfg.bufCount[3] = 2;
            constexpr unsigned long kSize = 256 * 1024;
            static std::vector<char> area(kSize);
            os_startup(area.data(), kSize, &cfg);
            if (OS_MEMORY == &OS_EMPTYPOOL || OSBuf::PoolSize(0) != 3 || OSBuf::PoolSize(3) != 2)
                std::exit(1);
            OSBuf* buf = OSBuf::Alloc(1000);
            bool inside = buf->area >= reinterpret_cast<unsigned char*>(area.data()) &&
                          buf->area < reinterpret_cast<unsigned char*>(area.data()) + kSize;
            buf->Free();
            unsigned long before = OS_MEMORY->FreeSpace();
            os_cleanup();
            bool returned = OS_MEMORY->FreeSpace() > before;
            std::exit(inside && returned ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}
