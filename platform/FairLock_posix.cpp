#include "platform/FairLock.h"

namespace platform {

namespace {

// How often a newcomer looks at a held lock before it queues: about a
// microsecond, as long as the kernel's locks are usually held, and far less
// than putting a thread to sleep and waking it again.
constexpr int kSpins = 100;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

FairLock::FairLock() { pthread_mutex_init(&mutex_, nullptr); }

FairLock::~FairLock() { pthread_mutex_destroy(&mutex_); }

void FairLock::LockSlow() {
    // A lock held without waiters is usually left within the spin, and then
    // a running thread takes it at once. Once anyone queues the newcomer
    // queues behind it: the lock passes to the queue in order.
    for (int spin = 0; spin < kSpins; ++spin) {
        int seen = state_.load(std::memory_order_relaxed);
        if (seen == kHeldWithWaiters)
            break;
        if (seen == kFree &&
            state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        CpuRelax();
    }
    pthread_mutex_lock(&mutex_);
    // Announce a waiter before queueing, so that the holder's Unlock takes
    // the slow path and hands the lock over.
    // The state is never kFree while anyone queues, so a free lock seen
    // here may be taken at once.
    int seen = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (seen == kFree) {
            if (state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
                pthread_mutex_unlock(&mutex_);
                return;
            }
        } else if (seen == kHeldWithWaiters ||
                   state_.compare_exchange_weak(seen, kHeldWithWaiters, std::memory_order_relaxed)) {
            break;
        }
    }
    Waiter self;
    pthread_cond_init(&self.cond, nullptr);
    if (tail_ != nullptr)
        tail_->next = &self;
    else
        head_ = &self;
    tail_ = &self;
    while (!self.granted)
        pthread_cond_wait(&self.cond, &mutex_);
    pthread_mutex_unlock(&mutex_);
    pthread_cond_destroy(&self.cond);
}

void FairLock::UnlockSlow() {
    pthread_mutex_lock(&mutex_);
    Waiter* next = head_;
    if (next != nullptr) {
        // Direct hand-over: the lock stays held and passes to the first waiter.
        head_ = next->next;
        if (head_ == nullptr) {
            tail_ = nullptr;
            state_.store(kHeld, std::memory_order_relaxed);
        }
        next->granted = true;
        pthread_cond_signal(&next->cond);
    } else {
        state_.store(kFree, std::memory_order_release);
    }
    pthread_mutex_unlock(&mutex_);
}

int FairLock::Waiters() {
    pthread_mutex_lock(&mutex_);
    int n = 0;
    for (const Waiter* w = head_; w != nullptr; w = w->next)
        ++n;
    pthread_mutex_unlock(&mutex_);
    return n;
}

}  // namespace platform
