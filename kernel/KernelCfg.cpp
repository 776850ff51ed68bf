/*
 * Brings the kernel's services up and down around one configuration record. Start-up prepares the
 * thread attributes, the configuration and the memory pool before it initialises the services, and
 * shut-down ends the threads before cleanup takes the services apart. os_cleanup runs os_shutdown
 * itself, and a shut-down already claimed is not repeated.
 */
#include "kernel/KernelCfg.h"

#include "kernel/KernelEvent.h"
#include "kernel/OSBuf.h"
#include "kernel/OSCallback.h"
#include "kernel/OSLink.h"
#include "kernel/OSMemPool.h"
#include "kernel/OSShutdown.h"
#include "kernel/OSTask.h"
#include "kernel/OSTrigger.h"

// The defaults give 205 buffers with 113,200 bytes of data room: 25 x 100 + 25 x 600 + 55 x 1740,
// with none in pool 0.
KernelCfg::KernelCfg()
    : bufSize{0, 100, 600, 1740},
      bufCount{100, 25, 25, 55},
      headerRoom(50),
      callbacks(400),
      linkStep(4000),
      triggerStack(500) {}

KernelCfg default_cfg;
KernelCfg* KERNELCFG = &default_cfg;
pthread_attr_t std_thread_attr;
pthread_mutexattr_t std_mutex_attr;
int OS_POSIX_OK = 0;

void os_posix_init() {
    pthread_attr_init(&std_thread_attr);
    pthread_mutexattr_init(&std_mutex_attr);
    pthread_mutexattr_settype(&std_mutex_attr, PTHREAD_MUTEX_RECURSIVE);
    OS_POSIX_OK = 1;
}

void os_posix_cleanup() {
    OS_POSIX_OK = 0;
    // Events still registered are marked closed, so KernelEvent::Signal on a kept reference
    // returns false from here on.
    KernelEvent::CloseAll();
    pthread_mutexattr_destroy(&std_mutex_attr);
    pthread_attr_destroy(&std_thread_attr);
}

void os_startup(void* memory, unsigned long size, KernelCfg* cfg) {
    os_posix_init();
    KERNELCFG = cfg != nullptr ? cfg : &default_cfg;
    OS_MEMORY = memory != nullptr ? new (memory) OSMemPool(size, 1) : &OS_EMPTYPOOL;
    OSLink::Initialise();
    OSCallback::Initialise();
    OSBuf::Initialise();
    OSTask::Initialise();
    OSTrigger::Initialise();
    os_init_vectors();
    OSShutdown::Arm();
}

void os_shutdown() {
    if (!OSShutdown::Claim())
        return;
    // The tasks first: they still use the sockets and the triggers.
    OSTask::StopAll();
    OSShutdown::RunSteps();
    OSTrigger::StopThreads();
}

void os_cleanup() {
    os_shutdown();
    OSTrigger::UnInitialise();
    OSTask::UnInitialise();
    OSBuf::UnInitialise();
    OSCallback::UnInitialise();
    os_posix_cleanup();
}

void os_intdis() {}
void os_intenb() {}
void os_schedule() {}
void SysStrokeDog() {}
void os_init_vectors() {}
