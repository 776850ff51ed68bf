/*
 * Sets up the socket layer once, before the first test, through a googletest global environment;
 * InitThread has no object to refer to until SetUp has run.
 */
#include "tests/support/NetTestEnvironment.h"

#include "network/AsyncSocket.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned long kLoopback = 0x7F000001;

TriggerThread* init_thread = nullptr;

class Environment : public testing::Environment {
public:
    void SetUp() override {
        AsyncSocket::SetPrimaryAddress(kLoopback);
        // Never deleted: the socket layer's triggers belong to it until the end.
        init_thread = new TriggerThread();
        init_thread->Run([] { AsyncSocket::Init(); });
    }
};

// Registered during static initialisation, ahead of RUN_ALL_TESTS; googletest owns the object.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

TriggerThread& NetTestEnvironment::InitThread() { return *init_thread; }
