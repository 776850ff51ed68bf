#include "kernel/KernelCfg.h"

#include <gtest/gtest.h>

TEST(KernelCfgTest, NullConfigurationStartsWithTheBuiltInDefaults) {
    // The test main starts the kernel with no configuration of its own.
    ASSERT_EQ(KERNELCFG, &default_cfg);
    const uint32_t expected[12] = {0, 100, 600, 1740, 100, 25, 25, 55, 50, 400, 4000, 500};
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
