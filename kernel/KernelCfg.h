#pragma once
// The kernel's configuration record, start-up and shut-down, and the
// kernel-wide globals. The kernel is started once, at launch, before any other
// kernel service is used; the configuration is referenced, not copied, and so
// must live as long as the process.

#include <pthread.h>

#include <cstdint>

struct KernelCfg {
    // Fills the built-in defaults.
    KernelCfg();

    uint32_t bufSize[4];     // data size of message-buffer pools 0 to 3, ascending
    uint32_t bufCount[4];    // number of buffers in each pool
    uint32_t headerRoom;     // bytes the convenience allocators leave in front of the data
    uint32_t callbacks;      // records in the callback pool
    uint32_t linkStep;       // links added to the link pool at start-up and per growth step
    uint32_t triggerStack;   // stack of the trigger task; 0: no trigger task and no timer thread
};
static_assert(sizeof(KernelCfg) == 12 * sizeof(uint32_t), "KernelCfg is twelve 32-bit values");

// The configuration in use.
extern KernelCfg* KERNELCFG;
// The built-in defaults, used when os_startup is given no configuration.
extern KernelCfg default_cfg;
// Attributes shared by every module that starts a plain thread of its own,
// and a recursive mutex attribute; prepared by os_startup.
extern pthread_attr_t std_thread_attr;
extern pthread_mutexattr_t std_mutex_attr;
extern int OS_POSIX_OK;

// Starts the kernel's services in dependency order. memory, when given, is an
// area of size bytes from which the kernel takes its memory.
void os_startup(void* memory, unsigned long size, KernelCfg* cfg);
// Stops and joins every thread of the process's layers (see OSShutdown):
// the tasks still registered are deleted, the layers' steps run, then the
// trigger task and the timer thread end. The kernel's lists, pools and locks
// stay usable. Once per start of the kernel; also run by the exit handler
// that os_startup installs.
void os_shutdown();
// os_shutdown, then shuts the services down in reverse order. The link pool stays.
void os_cleanup();

void os_posix_init();
void os_posix_cleanup();

// Hooks of the embedded interface; there is nothing for them to do here.
void os_intdis();
void os_intenb();
void os_schedule();
void SysStrokeDog();
void os_init_vectors();
