// The kernel's hot paths: buffer allocation and release with most of the
// pools in use, arming and cancelling timers with ten thousand armed, and a
// queue trigger handing a message from one thread to another. The hand-over
// is compared with the same round trip through a plain mutex and condition
// variable and through a bare futex, once with each thread on a CPU of its
// own (the first two CPUs the process may use; taskset chooses them) and
// once wherever the scheduler puts them. The repetitions of the three run
// interleaved in random order, so that the load of a shared machine weighs
// on all three alike.

#include "bench/support/RatioReporter.h"
#include "kernel/KernelCfg.h"
#include "kernel/KernelEvent.h"
#include "kernel/OSBuf.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTrigger.h"

#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// Holds n buffers spread over the pools as the desktop program's pools are
// sized (400, 25, 100 and 400 buffers), for the scope of the object.
class Held {
public:
    explicit Held(int n) {
        const int sizes[4] = {0, 10, 300, 1000};
        const int share[4] = {400, 25, 100, 400};
        for (int pool = 0; pool < 4; ++pool) {
            int take = n * share[pool] / 925;
            for (int i = 0; i < take; ++i)
                held_.push_back(OSBuf::Alloc(sizes[pool]));
        }
    }
    ~Held() {
        for (OSBuf* buf : held_)
            buf->Free();
    }
    size_t size() const { return held_.size(); }

private:
    std::vector<OSBuf*> held_;
};

void BM_BufferAllocFree_900Held(benchmark::State& state) {
    Held held(900);
    int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        OSBuf* buf = OSBuf::Alloc(size);
        benchmark::DoNotOptimize(buf);
        buf->Free();
    }
    state.counters["held"] = static_cast<double>(held.size());
}
BENCHMARK(BM_BufferAllocFree_900Held)->Arg(0)->Arg(1000);

void Never(OSObj*, void*, unsigned long) {}

// Ten thousand timers of minutes, so that none expires while measured.
class Armed {
public:
    Armed() {
        std::mt19937 random(1);
        for (int i = 0; i < 10000; ++i) {
            auto* timer = new OSTimerTrigger(0, 1);
            timer->SetCallback(Never, nullptr, nullptr, 0);
            timer->SetTimer(600000 + random() % 600000);
            timers.push_back(timer);
        }
    }
    ~Armed() {
        for (OSTimerTrigger* timer : timers)
            delete timer;
    }
    std::vector<OSTimerTrigger*> timers;
};

void BM_TimerArmCancel_10000Armed(benchmark::State& state) {
    Armed armed;
    OSTimerTrigger spare(0, 1);
    spare.SetCallback(Never, nullptr, nullptr, 0);
    unsigned long period = 600000;
    for (auto _ : state) {
        spare.SetTimer(period);
        spare.Cancel();
        period = 600000 + (period * 7919) % 600000;
    }
}
BENCHMARK(BM_TimerArmCancel_10000Armed);

// Re-arming one of the armed timers: its old place is given up for a new one.
void BM_TimerRearm_10000Armed(benchmark::State& state) {
    Armed armed;
    size_t i = 0;
    unsigned long period = 600000;
    for (auto _ : state) {
        armed.timers[i]->SetTimer(period);
        i = (i + 1) % armed.timers.size();
        period = 600000 + (period * 7919) % 600000;
    }
}
BENCHMARK(BM_TimerRearm_10000Armed);

struct Lateness {
    std::atomic<bool> fired{false};
    std::chrono::steady_clock::time_point at;
    static void Fired(OSObj* obj, void*, unsigned long) {
        auto* self = reinterpret_cast<Lateness*>(obj);
        self->at = std::chrono::steady_clock::now();
        self->fired = true;
    }
};

// How late a short timer fires while ten thousand long ones wait: the timer
// thread must wake for the earliest expiry, not at its next 30 ms round.
// One iteration arms a timer of 3 to 9 ms and waits for it on this thread.
void BM_TimerLateness_10000Armed(benchmark::State& state) {
    Armed armed;
    OSTrigger::TLSInitialise();
    int own = OSTrigger::TLSGetEvent();
    Lateness probe;
    OSTimerTrigger timer(0, 1);
    timer.SetCallback(Lateness::Fired, reinterpret_cast<OSObj*>(&probe), nullptr, 0);
    double total = 0, worst = 0;
    unsigned long ms = 3;
    for (auto _ : state) {
        probe.fired = false;
        auto armedAt = std::chrono::steady_clock::now();
        timer.SetTimer(ms);
        while (!probe.fired) {
            WaitForSingleObject(own, INFINITE);
            OSTrigger::TLSPoll();
        }
        double late = std::chrono::duration<double, std::milli>(probe.at - armedAt).count() - static_cast<double>(ms);
        total += late;
        worst = late > worst ? late : worst;
        ms = 3 + (ms * 5) % 7;
    }
    state.counters["late_ms_mean"] = total / static_cast<double>(state.iterations());
    state.counters["late_ms_max"] = worst;
}
BENCHMARK(BM_TimerLateness_10000Armed)->Iterations(200)->UseRealTime();

// The CPUs the process may run on when it starts, in order.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

const std::vector<int>& StartCpus() {
    static const std::vector<int> cpus = AllowedCpus();
    return cpus;
}

// Keeps the calling thread on one CPU for the scope of the object (on none
// in particular for cpu -1), and gives it back the CPUs it had.
class Pin {
public:
    explicit Pin(int cpu) {
        pinned_ = cpu >= 0 && pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) == 0;
        if (!pinned_)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~Pin() {
        if (pinned_)
            pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

private:
    cpu_set_t before_;
    bool pinned_ = false;
};

// Where the two threads of a round trip run: the benchmark's own thread and
// the echoing thread, each on one of two CPUs when pinned. False when the
// process has fewer than two CPUs.
struct Placement {
    int here = -1;
    int there = -1;
    static bool For(benchmark::State& state, bool pinned, Placement& placement) {
        if (!pinned)
            return true;
        const std::vector<int>& cpus = StartCpus();
        if (cpus.size() < 2) {
            state.SkipWithError("pinning needs two CPUs");
            return false;
        }
        placement.here = cpus[0];
        placement.there = cpus[1];
        return true;
    }
};

struct Token : OSLinkListObj {};

// A queue, its consumer's trigger and where the consumer passes the token on.
struct Stage {
    OSProtectedQueue queue;
    OSQTrigger* trigger = nullptr;
    OSProtectedQueue* onward = nullptr;
    std::atomic<long> arrived{0};

    static void Take(OSObj* obj, void*, unsigned long) {
        auto* stage = reinterpret_cast<Stage*>(obj);
        while (auto* token = static_cast<Token*>(stage->queue.FirstObject())) {
            stage->queue.Remove(token);
            if (stage->onward != nullptr)
                stage->onward->Append(token);
            ++stage->arrived;
        }
        stage->trigger->Clear();
    }
    void Watch() {
        trigger = new OSQTrigger(&queue, 1, 0, 0);
        trigger->SetCallback(Take, reinterpret_cast<OSObj*>(this), nullptr, 0);
    }
};

// One iteration is a round trip: this thread hands a token to the other
// thread's queue, whose trigger hands it back. Two hand-overs.
void QueueTriggerRoundTrip(benchmark::State& state, bool pinned) {
    Placement placement;
    if (!Placement::For(state, pinned, placement))
        return;
    Stage there, back;
    there.onward = &back.queue;
    std::atomic<bool> ready{false}, stop{false};
    std::atomic<int> event{0};
    std::thread echo([&] {
        Pin pin(placement.there);
        OSTrigger::TLSInitialise();
        there.Watch();
        event = OSTrigger::TLSGetEvent();
        ready = true;
        while (!stop) {
            WaitForSingleObject(event, INFINITE);
            OSTrigger::TLSPoll();
        }
        delete there.trigger;
        OSTrigger::TLSUninitialise();
    });
    while (!ready)
        std::this_thread::yield();
    Pin pin(placement.here);
    OSTrigger::TLSInitialise();
    back.Watch();
    int own = OSTrigger::TLSGetEvent();
    Token token;
    long expected = 0;
    for (auto _ : state) {
        // The token comes back out of back.queue: its trigger takes it.
        there.queue.Append(&token);
        ++expected;
        while (back.arrived < expected) {
            WaitForSingleObject(own, INFINITE);
            OSTrigger::TLSPoll();
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
    stop = true;
    SetEvent(event);
    echo.join();
    delete back.trigger;
}

// The same round trip with a mutex and a condition variable: the turn says
// whose move it is.
void CondvarRoundTrip(benchmark::State& state, bool pinned) {
    Placement placement;
    if (!Placement::For(state, pinned, placement))
        return;
    std::mutex mutex;
    std::condition_variable changed;
    enum Turn { kHere, kThere, kStop } turn = kHere;
    auto pass = [&](Turn to) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            turn = to;
        }
        changed.notify_one();
    };
    auto await = [&](auto done) {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return done(turn); });
        return turn;
    };
    std::thread echo([&] {
        Pin pin(placement.there);
        while (await([](Turn t) { return t != kHere; }) != kStop)
            pass(kHere);
    });
    Pin pin(placement.here);
    for (auto _ : state) {
        pass(kThere);
        await([](Turn t) { return t == kHere; });
    }
    state.SetItemsProcessed(state.iterations() * 2);
    pass(kStop);
    echo.join();
}

long Futex(std::atomic<int>* word, int op, int value) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is a plain int");
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, nullptr, nullptr, 0);
}

// The same round trip on one futex word: the least a hand-over costs here.
void FutexRoundTrip(benchmark::State& state, bool pinned) {
    Placement placement;
    if (!Placement::For(state, pinned, placement))
        return;
    enum : int { kHere, kThere, kStop };
    std::atomic<int> turn{kHere};
    auto pass = [&](int to) {
        turn.store(to);
        Futex(&turn, FUTEX_WAKE_PRIVATE, 1);
    };
    auto await = [&](int from) {
        int now;
        while ((now = turn.load()) == from)
            Futex(&turn, FUTEX_WAIT_PRIVATE, from);
        return now;
    };
    std::thread echo([&] {
        Pin pin(placement.there);
        while (await(kHere) != kStop)
            pass(kHere);
    });
    Pin pin(placement.here);
    for (auto _ : state) {
        pass(kThere);
        await(kThere);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    pass(kStop);
    echo.join();
}

void HandOverTyxora(benchmark::State& state) { QueueTriggerRoundTrip(state, false); }
void HandOverCondvar(benchmark::State& state) { CondvarRoundTrip(state, false); }
void HandOverFutex(benchmark::State& state) { FutexRoundTrip(state, false); }
void HandOverPinnedTyxora(benchmark::State& state) { QueueTriggerRoundTrip(state, true); }
void HandOverPinnedCondvar(benchmark::State& state) { CondvarRoundTrip(state, true); }
void HandOverPinnedFutex(benchmark::State& state) { FutexRoundTrip(state, true); }

// Thread wake-ups vary with the machine's load: the ratio is taken from the
// median of many short runs, which run interleaved with those of the other
// ping-pongs (see main), so that a change of load meets all three alike.
constexpr int kHandOverRuns = 21;
constexpr double kHandOverRunSeconds = 0.2;
BENCHMARK(HandOverTyxora)->Name("HandOver/tyxora")->UseRealTime()->MinTime(kHandOverRunSeconds)->Repetitions(kHandOverRuns);
BENCHMARK(HandOverCondvar)->Name("HandOver/condvar")->UseRealTime()->MinTime(kHandOverRunSeconds)->Repetitions(kHandOverRuns);
BENCHMARK(HandOverFutex)->Name("HandOver/futex")->UseRealTime()->MinTime(kHandOverRunSeconds)->Repetitions(kHandOverRuns);
BENCHMARK(HandOverPinnedTyxora)->Name("HandOverPinned/tyxora")->UseRealTime()->MinTime(kHandOverRunSeconds)->Repetitions(kHandOverRuns);
BENCHMARK(HandOverPinnedCondvar)->Name("HandOverPinned/condvar")->UseRealTime()->MinTime(kHandOverRunSeconds)->Repetitions(kHandOverRuns);
BENCHMARK(HandOverPinnedFutex)->Name("HandOverPinned/futex")->UseRealTime()->MinTime(kHandOverRunSeconds)->Repetitions(kHandOverRuns);

}  // namespace

int main(int argc, char** argv) {
    StartCpus();
    // The desktop program's pool counts.
    static KernelCfg cfg;
    cfg.bufCount[0] = 400;
    cfg.bufCount[1] = 25;
    cfg.bufCount[2] = 100;
    cfg.bufCount[3] = 400;
    os_startup(nullptr, 0, &cfg);
    return RatioReporter::RunInterleaved(argc, argv);
}
