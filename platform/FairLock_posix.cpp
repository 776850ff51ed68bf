#include "platform/FairLock.h"

namespace platform {

FairLock::FairLock() { pthread_mutex_init(&mutex_, nullptr); }

FairLock::~FairLock() { pthread_mutex_destroy(&mutex_); }

void FairLock::Lock() {
    pthread_mutex_lock(&mutex_);
    if (!locked_ && head_ == nullptr) {
        locked_ = true;
        pthread_mutex_unlock(&mutex_);
        return;
    }
    Waiter self;
    pthread_cond_init(&self.cond, nullptr);
    if (tail_ != nullptr)
        tail_->next = &self;
    else
        head_ = &self;
    tail_ = &self;
    // Unlock() hands the lock over directly: locked_ stays true and the first
    // waiter is granted, so a newcomer can never overtake the queue.
    while (!self.granted)
        pthread_cond_wait(&self.cond, &mutex_);
    pthread_mutex_unlock(&mutex_);
    pthread_cond_destroy(&self.cond);
}

bool FairLock::TryLock() {
    pthread_mutex_lock(&mutex_);
    bool taken = !locked_ && head_ == nullptr;
    if (taken)
        locked_ = true;
    pthread_mutex_unlock(&mutex_);
    return taken;
}

void FairLock::Unlock() {
    pthread_mutex_lock(&mutex_);
    Waiter* next = head_;
    if (next != nullptr) {
        head_ = next->next;
        if (head_ == nullptr)
            tail_ = nullptr;
        next->granted = true;
        pthread_cond_signal(&next->cond);
    } else {
        locked_ = false;
    }
    pthread_mutex_unlock(&mutex_);
}

}  // namespace platform
