// What whole calls cost the station that makes or takes them: headless test
// stations (tyx_station, the program's call core with a clocked audio
// backend) in processes of their own, registered with the gatekeeper side
// that runs in this process on 127.0.0.1:1719, all in a network namespace
// of the benchmark's own. For calls of 20 s (G.711 at 30 ms and G.722, both
// ways; one call and four calls at once) it reads, per station, the CPU per
// call-second (utime + stime of all its threads, from the scheduler's
// nanosecond count), its wake-ups per second (voluntary and involuntary
// context switches), its peak resident set and the set-up time (Setup to
// Connect, read off the loopback for every endpoint alike, whose capture is
// taken off the wire while CPU and wake-ups are counted); and for a
// station that is only registered, over 20 s, its CPU and wake-ups per
// second. The ooh323c endpoint of the interoperability tests does the same
// work where it can: its `simple` spins on the sound device this machine
// lacks, so it is measured for memory and set-up time only.
//
//   sudo CallBench [--call_seconds=20] [Google Benchmark's options]
//
// It needs root for its namespace (unshare --net) and its packet socket.

#include "bench/app/ProcessUsage.h"
#include "bench/app/SignallingCapture.h"
#include "bench/support/RatioReporter.h"
#include "h323/H323Init.h"
#include "h323/Ras.h"
#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "kernel/KernelCfg.h"
#include "media/WaveFile.h"
#include "network/AsyncSocket.h"
#include "tests/app/station/StationProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tone.h"
#include "tests/support/TriggerThread.h"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr const char* kInsideVariable = "TYXORA_CALLBENCH_NETNS";
constexpr uint32_t kGatekeeper = 0x7F000001;
// Audio that must have reached each speaker in a measured call, as a share
// of the call's length: a call that carried less did not measure a call.
constexpr double kLeastHeard = 0.9;
// After both sides are cut through, what settles (the far end's first
// packets, the jitter queue filling) before the measured part starts.
constexpr auto kSettle = std::chrono::seconds(1);
// Calls whose set-up time is read for each answering endpoint.
constexpr int kSetupCalls = 7;
// The threads of a station named in the report, those that woke most.
constexpr int kThreadsShown = 5;

int call_seconds = 20;

// The targets of a station's figures.
constexpr double kG711CpuTarget = 1.0;  // ms per call-second, one G.711 call
constexpr double kG722CpuTarget = 2.0;  // ms per call-second, one G.722 call both ways
constexpr double kIdleWakeTarget = 2.0;  // per second, registered and idle
constexpr double kRssTargetMb = 8.0;

std::string Dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

uint32_t Loopback(int host) { return 0x7F000000u | static_cast<uint32_t>(host); }

std::string PeerDir() { return TYXORA_OOH323C; }

bool PeerBuilt() { return access((PeerDir() + "/bin/simple").c_str(), X_OK) == 0; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- what is printed at the end -------------------------------------------------------

struct StationFigures {
    std::string scenario;
    std::string who;  // "tyxora 201", "ooh323c 5005"
    bool cpuValid = true;
    double cpuMsPerS = 0;
    double voluntaryPerS = 0;
    double involuntaryPerS = 0;
    double peakMb = 0;
    double setupMs = -1;
    std::string memory;   // where the peak went, for the first of each kind
    std::string threads;  // which threads woke, likewise
};

std::vector<StationFigures>& Figures() {
    static std::vector<StationFigures> figures;
    return figures;
}

std::map<std::string, double>& Medians() {
    static std::map<std::string, double> medians;
    return medians;
}

StationFigures Measure(const std::string& scenario, const std::string& who, const ProcessUsage& cost, double seconds) {
    StationFigures f;
    f.scenario = scenario;
    f.who = who;
    f.cpuMsPerS = static_cast<double>(cost.cpuNs) / 1e6 / seconds;
    f.voluntaryPerS = static_cast<double>(cost.voluntary) / seconds;
    f.involuntaryPerS = static_cast<double>(cost.involuntary) / seconds;
    f.peakMb = static_cast<double>(cost.peakRssKb) / 1024.0;
    return f;
}

// ---- the gatekeeper side and the capture, for the whole run -----------------------------

class World {
public:
    World() {
        AsyncSocket::SetPrimaryAddress(kGatekeeper);
        sockets.Run([] { AsyncSocket::Init(); });
        gatekeeper.Run([&] { server = new RasServer(L"tyxora", kGatekeeper, Ras::kRasPort, 1720); });
    }
    ~World() {
        gatekeeper.Run([&] {
            delete server;
            Registration::Flush();
        });
    }
    // A gatekeeper without the registrations of the stations before (a
    // station that quits does not unregister).
    void Renew() {
        gatekeeper.Run([&] {
            delete server;
            Registration::Flush();
            server = new RasServer(L"tyxora", kGatekeeper, Ras::kRasPort, 1720);
        });
    }

    TriggerThread sockets;
    TriggerThread gatekeeper;
    RasServer* server = nullptr;
    SignallingCapture capture;
};

World* world = nullptr;

// ---- the endpoints ----------------------------------------------------------------------

// Thirty seconds of a tone as a microphone file: longer than any call here.
bool WriteTone(const std::string& path, double hz) {
    WaveFile file;
    if (file.Create(path.c_str(), WaveFile::FormatPCM, kRate) != 0)
        return false;
    const std::vector<short> samples = tone::Make(hz, 7336, kRate, (call_seconds + 10) * kRate);
    const bool written = file.Write(samples.data(), static_cast<int>(samples.size())) == static_cast<int>(samples.size());
    return file.Close() == 0 && written;
}

class Station {
public:
    Station(int host, const std::string& alias, double hz, const std::vector<std::string>& options)
        : address(Loopback(host)), alias(alias) {
        WriteTone(folder.File("microphone.wav"), hz);
        StationSetup setup;
        setup.address = Dotted(address);
        setup.alias = alias;
        setup.name = "Station " + alias;
        setup.folder = folder.Path();
        setup.microphone = "microphone.wav";
        setup.options = options;
        process = std::make_unique<StationProcess>(setup);
    }
    bool Registered() { return process->Ready() && process->WaitForEvent("registered"); }
    uint32_t Heard() {
        const std::string answer = process->Command("heard");
        return answer.rfind("OK ", 0) == 0 ? static_cast<uint32_t>(std::stoul(answer.substr(3))) : 0;
    }
    // The newest record the event lines name as "<kind> <record> ...<tail>".
    std::string Record(const std::string& kind, const std::string& tail) {
        std::string record;
        for (const std::string& e : process->Events())
            if (e.rfind(kind + " ", 0) == 0 && e.size() >= tail.size() &&
                e.compare(e.size() - tail.size(), tail.size(), tail) == 0)
                record = e.substr(kind.size() + 1, e.find(' ', kind.size() + 1) - kind.size() - 1);
        return record;
    }
    std::string Who() const { return "tyxora " + alias; }

    const uint32_t address;
    const std::string alias;
    TempDir folder;
    std::unique_ptr<StationProcess> process;
};

// The outside endpoint: registered with the gatekeeper side under its
// number, answering every call at once; in a folder of its own, where it
// writes its logs.
class Peer {
public:
    Peer(int host, const std::string& number, const std::vector<std::string>& options)
        : address(Loopback(host)), number(number), process(Arguments(host, options)) {}

    std::vector<std::string> Arguments(int host, const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"env", "-C", folder.Path(), PeerDir() + "/bin/simple", "--use-ip",
                                         Dotted(Loopback(host)), "--use-port", std::to_string(2720),
                                         "--gk", Dotted(kGatekeeper) + ":1719", "--h323id", number, "--user", "Peer",
                                         "--user-number", number, "--mediadll", PeerDir() + "/lib/liboomedia.so",
                                         "--auto-answer"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--listen");
        return argv;
    }
    bool Registered() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(StationProcess::kGuardMs);
        while (std::chrono::steady_clock::now() < until) {
            if (ReadFile(folder.File("simple.log")).find("(RCF) message received") != std::string::npos)
                return true;
            std::string line;
            process.ReadLine(line, 100);
        }
        return false;
    }
    bool CallEnded() { return process.WaitForLine(" Ended - ", StationProcess::kGuardMs); }
    std::string Who() const { return "ooh323c " + number; }

    const uint32_t address;
    const std::string number;
    TempDir folder;
    ChildProcess process;
};

// ---- one call ---------------------------------------------------------------------------

// A call from a station to a far end that answers by itself, up to its
// cut-through on the caller's side.
struct Call {
    Call(Station* caller, uint32_t callee, std::string number)
        : caller(caller), callee(callee), number(std::move(number)) {}

    Station* caller;
    uint32_t callee;
    std::string number;
    std::string record;
    int64_t dialledNs = 0;

    bool Dial() {
        dialledNs = SignallingCapture::NowNs();
        const std::string answer = caller->process->Command("dial " + number);
        record = answer.rfind("OK ", 0) == 0 ? answer.substr(3) : "";
        return !record.empty();
    }
    bool Connected() {
        return caller->process->WaitForEvent("state " + record + " 7") &&
               caller->process->WaitForEvent("cut " + record + " cutThru");
    }
    double SetupMs() { return world->capture.SetupToConnectMs(caller->address, callee, dialledNs); }
    bool Release() {
        return caller->process->Command("release") == "OK " + record &&
               caller->process->WaitForEvent("state " + record + " 8");
    }
};

void Wait(std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }

double Median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string Failure(benchmark::State& state, const std::string& why, const std::string& output) {
    std::fprintf(stderr, "%s\n%s\n", why.c_str(), output.c_str());
    state.SkipWithError(why.c_str());
    return why;
}

// ---- the scenarios ----------------------------------------------------------------------

// pairs calls at once between two stations each, each both ways for
// call_seconds; the callees answer by themselves.
void StationCalls(benchmark::State& state, bool g722, int pairs) {
    const std::string scenario = std::string("Call/") + (g722 ? "G722" : "G711") + "/" + std::to_string(pairs);
    world->Renew();
    for (auto _ : state) {
        std::vector<std::unique_ptr<Station>> callers, callees;
        const std::vector<std::string> codec = g722 ? std::vector<std::string>{} : std::vector<std::string>{"--no-g722"};
        for (int i = 0; i < pairs; ++i) {
            callers.push_back(std::make_unique<Station>(2 + i, std::to_string(201 + i), 1000, codec));
            std::vector<std::string> options = codec;
            options.push_back("--auto-answer");
            callees.push_back(std::make_unique<Station>(2 + pairs + i, std::to_string(301 + i), 600, options));
        }
        for (int i = 0; i < pairs; ++i)
            if (!callers[i]->Registered() || !callees[i]->Registered())
                return (void)Failure(state, "a station did not register", callers[i]->process->Output());
        std::vector<Call> calls;
        for (int i = 0; i < pairs; ++i)
            calls.emplace_back(callers[i].get(), callees[i]->address, callees[i]->alias);
        for (Call& call : calls)
            if (!call.Dial())
                return (void)Failure(state, "dial refused", call.caller->process->Output());
        for (int i = 0; i < pairs; ++i) {
            Station& callee = *callees[i];
            std::string in;
            const bool rang = callee.process->WaitForOutput(
                [&](const std::string&) { return !(in = callee.Record("call", " incoming")).empty(); });
            if (!calls[i].Connected() || !rang || !callee.process->WaitForEvent("cut " + in + " cutThru"))
                return (void)Failure(state, "a call did not connect", calls[i].caller->process->Output() +
                                                                          callees[i]->process->Output());
        }
        Wait(kSettle);
        std::vector<double> setups;
        for (Call& call : calls)
            setups.push_back(call.SetupMs());
        std::vector<Station*> all;
        for (int i = 0; i < pairs; ++i) {
            all.push_back(callers[i].get());
            all.push_back(callees[i].get());
        }
        std::vector<ProcessUsage> before;
        std::vector<uint32_t> heardBefore;
        for (Station* s : all) {
            before.push_back(ProcessUsage::Read(s->process->Pid()));
            heardBefore.push_back(s->Heard());
        }
        world->capture.Pause();
        const auto start = std::chrono::steady_clock::now();
        Wait(std::chrono::seconds(call_seconds));
        std::vector<ProcessUsage> after;
        for (Station* s : all)
            after.push_back(ProcessUsage::Read(s->process->Pid()));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        world->capture.Resume();
        double cpu = 0, wakes = 0, peak = 0, setup = 0;
        for (size_t k = 0; k < all.size(); ++k) {
            const uint32_t heard = all[k]->Heard() - heardBefore[k];
            if (heard < kLeastHeard * kRate * seconds)
                return (void)Failure(state, all[k]->Who() + " heard " + std::to_string(heard) + " samples",
                                     all[k]->process->Output());
            const ProcessUsage cost = after[k].Since(before[k]);
            StationFigures f = Measure(scenario, all[k]->Who(), cost, seconds);
            if (k == 0) {
                f.memory = MemoryBreakdown(all[k]->process->Pid());
                f.threads = cost.BusiestThreads(seconds, kThreadsShown);
            }
            if (k % 2 == 1)
                f.setupMs = setups[k / 2];
            cpu += f.cpuMsPerS;
            wakes += f.voluntaryPerS + f.involuntaryPerS;
            peak = std::max(peak, f.peakMb);
            setup = std::max(setup, f.setupMs);
            Figures().push_back(f);
        }
        for (Call& call : calls)
            if (!call.Release())
                return (void)Failure(state, "a call did not end", call.caller->process->Output());
        const double n = static_cast<double>(all.size());
        state.counters["cpu_ms_per_call_s"] = cpu / n;
        state.counters["wakeups_per_s"] = wakes / n;
        state.counters["peak_rss_MB"] = peak;
        state.counters["setup_ms"] = setup;
        state.SetIterationTime(seconds);
    }
}

// One G.711 call from a station to the outside endpoint, which offers
// mu-law only. The endpoint sends no audio here (it has no sound device to
// take it from), so the station only sends; the endpoint's figures are its
// memory and its set-up time.
void PeerCall(benchmark::State& state) {
    if (!PeerBuilt())
        return (void)Failure(state, "the outside endpoint is not built in " + PeerDir(), "");
    const std::string scenario = "Call/G711Ulaw-to-ooh323c/1";
    world->Renew();
    for (auto _ : state) {
        Station caller(2, "201", 1000, {"--no-g722"});
        Peer peer(6, "5005", {});
        if (!caller.Registered() || !peer.Registered())
            return (void)Failure(state, "no registration", caller.process->Output() + peer.process.Output());
        Call call(&caller, peer.address, peer.number);
        if (!call.Dial() || !call.Connected())
            return (void)Failure(state, "the call did not connect", caller.process->Output());
        Wait(kSettle);
        const double setupMs = call.SetupMs();
        const ProcessUsage before = ProcessUsage::Read(caller.process->Pid());
        world->capture.Pause();
        const auto start = std::chrono::steady_clock::now();
        Wait(std::chrono::seconds(call_seconds));
        const ProcessUsage after = ProcessUsage::Read(caller.process->Pid());
        const ProcessUsage peerAfter = ProcessUsage::Read(peer.process.Pid());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        world->capture.Resume();
        StationFigures ours = Measure(scenario, caller.Who(), after.Since(before), seconds);
        StationFigures theirs = Measure(scenario, peer.Who(), peerAfter, seconds);
        theirs.cpuValid = false;
        theirs.setupMs = setupMs;
        theirs.memory = MemoryBreakdown(peer.process.Pid());
        Figures().push_back(ours);
        Figures().push_back(theirs);
        if (!call.Release() || !peer.CallEnded())
            return (void)Failure(state, "the call did not end", caller.process->Output());
        peer.process.Write("q\n");
        peer.process.Wait(StationProcess::kGuardMs);
        state.counters["cpu_ms_per_call_s"] = ours.cpuMsPerS;
        state.counters["peak_rss_MB"] = ours.peakMb;
        state.counters["peer_peak_rss_MB"] = theirs.peakMb;
        state.SetIterationTime(seconds);
    }
}

// A station that is registered and has no call, and the outside endpoint
// likewise, side by side for call_seconds.
void Idle(benchmark::State& state) {
    world->Renew();
    for (auto _ : state) {
        Station station(2, "201", 1000, {});
        std::unique_ptr<Peer> peer;
        if (PeerBuilt())
            peer = std::make_unique<Peer>(6, "5005", std::vector<std::string>{});
        if (!station.Registered() || (peer && !peer->Registered()))
            return (void)Failure(state, "no registration", station.process->Output());
        Wait(kSettle);
        const ProcessUsage before = ProcessUsage::Read(station.process->Pid());
        const ProcessUsage peerBefore = peer ? ProcessUsage::Read(peer->process.Pid()) : ProcessUsage{};
        world->capture.Pause();
        const auto start = std::chrono::steady_clock::now();
        Wait(std::chrono::seconds(call_seconds));
        const ProcessUsage after = ProcessUsage::Read(station.process->Pid());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        world->capture.Resume();
        const ProcessUsage cost = after.Since(before);
        StationFigures ours = Measure("Idle", station.Who(), cost, seconds);
        ours.memory = MemoryBreakdown(station.process->Pid());
        ours.threads = cost.BusiestThreads(seconds, kThreadsShown);
        Figures().push_back(ours);
        if (peer) {
            const ProcessUsage peerAfter = ProcessUsage::Read(peer->process.Pid());
            Figures().push_back(Measure("Idle", peer->Who(), peerAfter.Since(peerBefore), seconds));
            peer->process.Write("q\n");
            peer->process.Wait(StationProcess::kGuardMs);
        }
        state.counters["cpu_ms_per_s"] = ours.cpuMsPerS;
        state.counters["wakeups_per_s"] = ours.voluntaryPerS + ours.involuntaryPerS;
        state.SetIterationTime(seconds);
    }
}

// The set-up time of an endpoint that answers: a station calls it, and the
// time from the Setup to the Connect on the wire is the iteration's time.
// The calls are short: only their set-up counts.
void Answer(benchmark::State& state, bool outside) {
    if (outside && !PeerBuilt())
        return (void)Failure(state, "the outside endpoint is not built in " + PeerDir(), "");
    world->Renew();
    Station caller(2, "201", 1000, {"--no-g722"});
    std::unique_ptr<Station> station;
    std::unique_ptr<Peer> peer;
    if (outside)
        peer = std::make_unique<Peer>(6, "5005", std::vector<std::string>{});
    else
        station = std::make_unique<Station>(3, "301", 600, std::vector<std::string>{"--no-g722", "--auto-answer"});
    if (!caller.Registered() || (peer && !peer->Registered()) || (station && !station->Registered()))
        return (void)Failure(state, "no registration", caller.process->Output());
    std::vector<double> times;
    for (auto _ : state) {
        Call call(&caller, outside ? peer->address : station->address, outside ? peer->number : station->alias);
        if (!call.Dial() || !call.Connected())
            return (void)Failure(state, "the call did not connect", caller.process->Output());
        const double ms = call.SetupMs();
        if (ms < 0)
            return (void)Failure(state, "no Setup and Connect on the wire", world->capture.Failure());
        times.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        if (!call.Release() || (peer && !peer->CallEnded()))
            return (void)Failure(state, "the call did not end", caller.process->Output());
    }
    StationFigures f;
    f.scenario = "Answer";
    f.who = outside ? peer->Who() : station->Who();
    f.cpuValid = false;
    f.setupMs = Median(times);
    f.peakMb = static_cast<double>(
                   ProcessUsage::Read(outside ? peer->process.Pid() : station->process->Pid()).peakRssKb) /
               1024.0;
    Figures().push_back(f);
    Medians()[outside ? "ooh323c" : "tyxora"] = f.setupMs;
    if (peer) {
        peer->process.Write("q\n");
        peer->process.Wait(StationProcess::kGuardMs);
    }
}

void G711One(benchmark::State& s) { StationCalls(s, false, 1); }
void G722One(benchmark::State& s) { StationCalls(s, true, 1); }
void G711Four(benchmark::State& s) { StationCalls(s, false, 4); }
void G722Four(benchmark::State& s) { StationCalls(s, true, 4); }
void AnswerOurs(benchmark::State& s) { Answer(s, false); }
void AnswerPeer(benchmark::State& s) { Answer(s, true); }

BENCHMARK(G711One)->Name("Call/G711/1")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(G722One)->Name("Call/G722/1")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(G711Four)->Name("Call/G711/4")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(G722Four)->Name("Call/G722/4")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(PeerCall)->Name("Call/G711Ulaw-to-ooh323c/1")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Idle)->Name("Idle")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(AnswerOurs)->Name("Answer/tyxora")->Iterations(kSetupCalls)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AnswerPeer)->Name("Answer/ooh323c")->Iterations(kSetupCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the report -------------------------------------------------------------------------

const StationFigures* Find(const std::string& scenario, const std::string& whoPrefix) {
    for (const StationFigures& f : Figures())
        if (f.scenario == scenario && f.who.rfind(whoPrefix, 0) == 0)
            return &f;
    return nullptr;
}

// The most of one figure over the stations of a scenario.
double Most(const std::string& scenario, double StationFigures::*field, bool ours = true) {
    double most = -1;
    for (const StationFigures& f : Figures())
        if (f.scenario == scenario && (f.who.rfind("tyxora", 0) == 0) == ours)
            most = std::max(most, f.*field);
    return most;
}

void Target(const char* what, double value, double target, const char* unit) {
    if (value < 0) {
        std::printf("target  %-44s not measured\n", what);
        return;
    }
    std::printf("target  %-44s %8.2f %-14s (target %.2f) %s\n", what, value, unit, target,
                value <= target ? "met" : "NOT MET");
}

void Report() {
    std::printf("\nPer station (CPU: utime+stime of all threads; wake-ups: voluntary+involuntary context switches):\n");
    std::printf("%-28s %-14s %12s %22s %10s %10s\n", "scenario", "endpoint", "CPU ms/s", "wake-ups/s (vol+inv)",
                "peak MB", "set-up ms");
    for (const StationFigures& f : Figures()) {
        char cpu[32] = "-", wakes[48] = "-", setup[16] = "-";
        if (f.cpuValid) {
            std::snprintf(cpu, sizeof cpu, "%.3f", f.cpuMsPerS);
            std::snprintf(wakes, sizeof wakes, "%.1f (%.1f+%.1f)", f.voluntaryPerS + f.involuntaryPerS,
                          f.voluntaryPerS, f.involuntaryPerS);
        }
        if (f.setupMs >= 0)
            std::snprintf(setup, sizeof setup, "%.2f", f.setupMs);
        std::printf("%-28s %-14s %12s %22s %10.2f %10s\n", f.scenario.c_str(), f.who.c_str(), cpu, wakes, f.peakMb,
                    setup);
    }
    std::printf("(ooh323c: memory and set-up time only; its simple spins on the missing /dev/dsp in a call, so its "
                "CPU in a call says nothing.)\n");
    for (const StationFigures& f : Figures())
        if (!f.memory.empty())
            std::printf("memory  %-28s %-14s %s\n", f.scenario.c_str(), f.who.c_str(), f.memory.c_str());
    for (const StationFigures& f : Figures())
        if (!f.threads.empty())
            std::printf("threads %-28s %-14s %s\n", f.scenario.c_str(), f.who.c_str(), f.threads.c_str());

    std::printf("\n");
    Target("CPU per call-second, one G.711 call", Most("Call/G711/1", &StationFigures::cpuMsPerS), kG711CpuTarget,
           "ms");
    Target("CPU per call-second, one G.722 call", Most("Call/G722/1", &StationFigures::cpuMsPerS), kG722CpuTarget,
           "ms");
    const StationFigures* idle = Find("Idle", "tyxora");
    Target("wake-ups per second, idle and registered",
           idle != nullptr ? idle->voluntaryPerS + idle->involuntaryPerS : -1, kIdleWakeTarget, "per s");
    // G.722 brings libavcodec in, with the many libraries it needs: that
    // peak is shown on its own.
    Target("peak RSS of a station in one G.711 call",
           std::max(Most("Call/G711/1", &StationFigures::peakMb),
                    Most("Call/G711Ulaw-to-ooh323c/1", &StationFigures::peakMb)),
           kRssTargetMb, "MB");
    Target("peak RSS of a station in one G.722 call", Most("Call/G722/1", &StationFigures::peakMb), kRssTargetMb,
           "MB");
    const auto ours = Medians().find("tyxora");
    const auto theirs = Medians().find("ooh323c");
    if (ours != Medians().end() && theirs != Medians().end())
        Target("set-up time answering (median), vs ooh323c", ours->second, theirs->second, "ms");
    else
        std::printf("target  %-44s not measured\n", "set-up time answering, vs ooh323c");
    std::fflush(stdout);
}

// ---- the namespace ----------------------------------------------------------------------

std::string ThisProgram() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs this program again inside a network namespace of its own, and
// returns its status; -1 when this is that run already.
int RunInNamespace(int argc, char** argv) {
    const char* inside = std::getenv(kInsideVariable);
    if (inside != nullptr && std::strcmp(inside, "1") == 0)
        return -1;
    std::vector<std::string> words = {"unshare", "--net", "--", "env", std::string(kInsideVariable) + "=1",
                                      ThisProgram()};
    for (int i = 1; i < argc; ++i)
        words.push_back(argv[i]);
    std::vector<char*> args;
    for (std::string& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        execvp(args[0], args.data());
        std::perror("unshare");
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Takes --call_seconds=N out of the arguments.
void ReadOwnOptions(int* argc, char** argv) {
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* prefix = "--call_seconds=";
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            call_seconds = std::max(2, std::atoi(argv[i] + std::strlen(prefix)));
            continue;
        }
        argv[out++] = argv[i];
    }
    *argc = out;
    argv[out] = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int outside = RunInNamespace(argc, argv);
    if (outside >= 0)
        return outside;
    if (std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "CallBench: ip link set lo up failed (iproute2, and root for the namespace)\n");
        return 1;
    }
    ReadOwnOptions(&argc, argv);
    os_startup(nullptr, 0, nullptr);
    H323Init("Zentravox Tyxora", "2.1", 0);
    World here;
    if (!here.capture.Failure().empty()) {
        std::fprintf(stderr, "CallBench: %s\n", here.capture.Failure().c_str());
        return 1;
    }
    world = &here;
    std::printf("calls of %d s; ooh323c from %s%s\n", call_seconds, PeerDir().c_str(),
                PeerBuilt() ? "" : " (not built: its figures are missing)");
    const int status = RatioReporter::RunBenchmarks(argc, argv);
    Report();
    world = nullptr;
    return status;
}
