// The kernel's hot paths: buffer allocation and release with most of the
// pools in use, arming and cancelling timers with ten thousand armed, and a
// queue trigger handing a message from one thread to another.

#include "bench/support/RatioReporter.h"
#include "kernel/KernelCfg.h"
#include "kernel/KernelEvent.h"
#include "kernel/OSBuf.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTrigger.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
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
void BM_QueueTriggerHandOver(benchmark::State& state) {
    Stage there, back;
    there.onward = &back.queue;
    std::atomic<bool> ready{false}, stop{false};
    std::atomic<int> event{0};
    std::thread echo([&] {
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
    OSTrigger::TLSInitialise();
    back.Watch();
    int own = OSTrigger::TLSGetEvent();
    Token token;
    long expected = 0;
    for (auto _ : state) {
        there.queue.Append(&token);
        ++expected;
        while (back.arrived < expected) {
            WaitForSingleObject(own, INFINITE);
            OSTrigger::TLSPoll();
        }
        back.queue.Remove(&token);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    stop = true;
    SetEvent(event);
    echo.join();
    delete back.trigger;
}
BENCHMARK(BM_QueueTriggerHandOver)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The desktop program's pool counts.
    static KernelCfg cfg;
    cfg.bufCount[0] = 400;
    cfg.bufCount[1] = 25;
    cfg.bufCount[2] = 100;
    cfg.bufCount[3] = 400;
    os_startup(nullptr, 0, &cfg);
    return RatioReporter::RunBenchmarks(argc, argv);
}
