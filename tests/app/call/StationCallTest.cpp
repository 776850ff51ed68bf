// Whole calls between two headless stations (tyx_station), each the call
// core of the program with its call records, H.323 stack, call listener
// and gatekeeper client, registered with the project's gatekeeper side,
// which runs here in the test on 127.0.0.1:1719. The stations run on
// 127.0.0.2 and 127.0.0.3 of a network namespace of the test's own, where
// dumpcap records the loopback; a WAV tone is each station's microphone
// and each speaker records what it plays. The test drives the stations
// through their control sockets and reads their event logs, the recorded
// tones and, through tshark, the capture.

#include "h323/APDU.h"
#include "h323/H323Init.h"
#include "h323/RasServer.h"
#include "h323/tables/H245_module.h"
#include "h323/Registration.h"
#include "media/WaveFile.h"
#include "tests/app/station/StationProcess.h"
#include "tests/h323/TsharkDecoder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tone.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = StationProcess::kGuardMs;
constexpr int kRate = 16000;
// A datagram to this port, where nothing listens, marks the end of the
// capture: once tshark finds it, every frame before it is in the file.
constexpr unsigned short kMarkerPort = 2731;
// The tones of the two microphones, at -13 dBFS.
constexpr double kToneA = 1000;
constexpr double kToneB = 600;
constexpr double kAmplitude = 7336;
// How much of the far end's audio each speaker has before the call ends.
constexpr uint32_t kHeardSamples = 3 * kRate / 2;
// Frequency and level of the tone that arrives, against the one sent.
constexpr double kFrequencyTolerance = 0.01;
constexpr double kLevelToleranceDb = 1.5;

void SendMarker() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMarkerPort);
    to.sin_addr.s_addr = htonl(0x7F000001);
    sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

bool MarkerCaptured(const std::string& capture) {
    ProgramResult seen = RunProgram({"tshark", "-n", "-r", capture, "-Y", "udp.port==" + std::to_string(kMarkerPort)});
    return seen.status == 0 && !seen.out.empty();
}

// Eight seconds of a tone as a microphone file: longer than any call here.
void WriteTone(const std::string& path, double hz) {
    WaveFile file;
    ASSERT_EQ(file.Create(path.c_str(), WaveFile::FormatPCM, kRate), 0) << path;
    const std::vector<short> samples = tone::Make(hz, kAmplitude, kRate, 8 * kRate);
    ASSERT_EQ(file.Write(samples.data(), static_cast<int>(samples.size())), static_cast<int>(samples.size()));
    ASSERT_EQ(file.Close(), 0);
}

std::vector<short> ReadWav(const std::string& path) {
    WaveFile file;
    std::vector<short> samples;
    if (file.Open(path.c_str()) != 0)
        return samples;
    short block[4800];
    for (int n; (n = file.Read(block, 4800)) > 0;)
        samples.insert(samples.end(), block, block + n);
    return samples;
}

// The tone a speaker recorded, past the first 300 ms (the codec's and the
// jitter buffer's start), one second of it.
void ExpectTone(const std::string& path, double hz) {
    const std::vector<short> heard = ReadWav(path);
    ASSERT_GE(heard.size(), static_cast<size_t>(kRate * 13 / 10)) << path << RunProgram({"ls", "-l", path}).out;
    const std::vector<short> part = tone::Slice(heard, kRate * 3 / 10, kRate);
    EXPECT_NEAR(tone::Frequency(part, kRate), hz, hz * kFrequencyTolerance) << path;
    const double sent = 20 * std::log10(kAmplitude / std::sqrt(2.0) / 32768.0);
    EXPECT_NEAR(tone::LevelDb(part), sent, kLevelToleranceDb) << path;
}

// The value of the record named in an answer "OK 0x...".
std::string RecordOf(const std::string& answer) { return answer.rfind("OK ", 0) == 0 ? answer.substr(3) : ""; }

// The newest record a station names in an event "<kind> <record> ...<tail>"
// after its first skip events.
std::string RecordIn(StationProcess& station, size_t skip, const std::string& kind, const std::string& tail) {
    std::vector<std::string> events = station.Events();
    std::string record;
    for (size_t i = skip; i < events.size(); ++i) {
        const std::string& e = events[i];
        if (e.rfind(kind + " ", 0) == 0 && e.size() >= tail.size() &&
            e.compare(e.size() - tail.size(), tail.size(), tail) == 0)
            record = e.substr(kind.size() + 1, e.find(' ', kind.size() + 1) - kind.size() - 1);
    }
    return record;
}

int CountEvents(StationProcess& station, const std::string& event) {
    std::vector<std::string> events = station.Events();
    return static_cast<int>(std::count(events.begin(), events.end(), event));
}

// The states and the cut states the event log shows for a record, in order.
std::vector<std::string> Progress(StationProcess& station, const std::string& record) {
    std::vector<std::string> seen;
    for (const std::string& event : station.Events()) {
        std::istringstream words(event);
        std::string kind, who, value;
        words >> kind >> who >> value;
        if ((kind == "state" || kind == "cut") && who == record)
            seen.push_back(kind + " " + value);
    }
    return seen;
}

// The number of samples of far-end audio the station's speaker has had.
uint32_t Heard(StationProcess& station) {
    std::string answer = station.Command("heard");
    return answer.rfind("OK ", 0) == 0 ? static_cast<uint32_t>(std::stoul(answer.substr(3))) : 0;
}

// What tshark reads of the call: the RAS and call-signalling messages each
// station sent, clean; then the RTP: one stream each way in the payload
// (tshark's name and the type), 30 ms per packet (240 timestamp units of 8 kHz, 240 bytes of
// payload), in sequence without a gap, none lost.
void ExpectCleanCall(const std::string& capture, const std::string& a, const std::string& b,
                     const std::string& payload, int payloadType) {
    const std::vector<TsharkPacket> packets =
        TsharkDecodeCapture(capture, {"--enable-heuristic", "q931_tcp", "-Y", "q931 || h225.RasMessage"});
    ASSERT_FALSE(packets.empty());
    std::map<std::string, std::vector<std::string>> sent;  // source: "ras N" / "q931 0x.."
    bool setupWithFastStart = false;
    for (const TsharkPacket& packet : packets) {
        EXPECT_TRUE(packet.Problems().empty()) << testing::PrintToString(packet.Problems());
        const std::vector<std::string> from = packet.Values("ip.src");
        if (from.empty())
            continue;
        for (const std::string& kind : packet.Values("h225.RasMessage"))
            sent[from[0]].push_back("ras " + kind);
        for (const std::string& type : packet.Values("q931.message_type")) {
            sent[from[0]].push_back("q931 " + type);
            if (from[0] == a && type == "0x05" && packet.Has("h225.fastStart"))
                setupWithFastStart = true;
        }
    }
    auto has = [&](const std::string& who, const std::string& what) {
        const std::vector<std::string>& list = sent[who];
        return std::find(list.begin(), list.end(), what) != list.end();
    };
    // ARQ 9, ACF 10, DRQ 15, DCF 16; Setup, Alerting, Connect, Release Complete.
    for (const std::string& station : {a, b}) {
        EXPECT_TRUE(has(station, "ras 9")) << station << " ARQ " << testing::PrintToString(sent[station]);
        EXPECT_TRUE(has(station, "ras 15")) << station << " DRQ " << testing::PrintToString(sent[station]);
    }
    EXPECT_EQ(std::count(sent["127.0.0.1"].begin(), sent["127.0.0.1"].end(), "ras 10"), 2)
        << testing::PrintToString(sent["127.0.0.1"]);
    EXPECT_TRUE(has(a, "q931 0x05")) << testing::PrintToString(sent[a]);
    EXPECT_TRUE(setupWithFastStart) << "A's Setup offers fast start";
    EXPECT_TRUE(has(b, "q931 0x01")) << testing::PrintToString(sent[b]);
    EXPECT_TRUE(has(b, "q931 0x07")) << testing::PrintToString(sent[b]);
    EXPECT_TRUE(has(a, "q931 0x5a")) << testing::PrintToString(sent[a]);

    const std::vector<std::string> read = {"tshark", "-n", "-r", capture, "-o", "rtp.heuristic_rtp:TRUE",
                                           "--enable-heuristic", "q931_tcp"};
    auto tshark = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = read;
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    };
    const ProgramResult bad = tshark({"-Y", "_ws.malformed || _ws.expert.severity == error"});
    ASSERT_EQ(bad.status, 0) << bad.out;
    EXPECT_EQ(bad.out, "");

    // Start, end, source, port, destination, port, SSRC, payload, packets, lost.
    const ProgramResult streams = tshark({"-q", "-z", "rtp,streams"});
    ASSERT_EQ(streams.status, 0) << streams.out;
    std::map<std::string, std::string> directions;  // "from to": "payload lost"
    std::istringstream lines(streams.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string start, end, fromIp, fromPort, toIp, toPort, ssrc, payload, count, lost;
        if (f >> start >> end >> fromIp >> fromPort >> toIp >> toPort >> ssrc >> payload >> count >> lost &&
            ssrc.rfind("0x", 0) == 0)
            directions[fromIp + " " + toIp] = payload + " " + lost;
    }
    ASSERT_EQ(directions.size(), 2u) << streams.out;
    for (const auto& [who, what] : directions) {
        EXPECT_EQ(what, payload + " 0") << who << "\n" << streams.out;
        EXPECT_TRUE(who == a + " " + b || who == b + " " + a) << who;
    }

    const ProgramResult fields = tshark({"-Y", "rtp", "-T", "fields", "-e", "rtp.ssrc", "-e", "rtp.p_type", "-e",
                                         "rtp.seq", "-e", "rtp.timestamp", "-e", "udp.length"});
    ASSERT_EQ(fields.status, 0);
    struct Last {
        long seq, timestamp;
    };
    std::map<std::string, Last> last;
    std::map<std::string, int> count;
    std::istringstream rows(fields.out);
    int irregular = 0;
    for (std::string row; std::getline(rows, row);) {
        std::istringstream f(row);
        std::string ssrc;
        int type = -1;
        long seq = 0, timestamp = 0, length = 0;
        if (!(f >> ssrc >> type >> seq >> timestamp >> length))
            continue;
        EXPECT_EQ(type, payloadType) << row;
        EXPECT_EQ(length, 8 + 12 + 240) << row;
        auto it = last.find(ssrc);
        if (it != last.end()) {
            irregular += ((seq - it->second.seq) & 0xFFFF) != 1;
            irregular += ((timestamp - it->second.timestamp) & 0xFFFFFFFFL) != 240;
        }
        last[ssrc] = {seq, timestamp};
        ++count[ssrc];
    }
    EXPECT_EQ(irregular, 0) << fields.out;
    EXPECT_EQ(count.size(), 2u) << fields.out;
    for (const auto& [ssrc, n] : count)
        EXPECT_GE(n, static_cast<int>(kHeardSamples / 480)) << ssrc;
}

class StationCallTest : public testing::Test {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }

    // The gatekeeper side, on this process's 127.0.0.1:1719.
    void StartGatekeeper() {
        gatekeeper.Run([&] { server = new RasServer(L"tyxora", 0x7F000001, Ras::kRasPort, 1720); });
    }
    void TearDown() override {
        gatekeeper.Run([&] {
            delete server;
            Registration::Flush();
        });
    }

    // A station in its folder, with a tone of hz as its microphone.
    StationSetup Prepare(const TempDir& dir, const std::string& address, const std::string& alias,
                         const std::string& name, double hz) {
        StationSetup setup;
        setup.address = address;
        setup.alias = alias;
        setup.name = name;
        setup.folder = dir.Path();
        setup.microphone = "microphone.wav";
        setup.speaker = "speaker.wav";
        WriteTone(dir.File(setup.microphone), hz);
        return setup;
    }

    void CallAndHangUp(bool offerG722);

    TriggerThread gatekeeper;
    RasServer* server = nullptr;
};

// A calls B (offering G.722 or not), B answers, each hears the other's
// tone, A hangs up; then the event logs, the records' deletion, the tones
// and the capture are checked.
void StationCallTest::CallAndHangUp(bool offerG722) {
    TempDir dir, folderA, folderB;
    const std::string capture = dir.File("call.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "tcp or udp", "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();
    StartGatekeeper();

    StationSetup setupA = Prepare(folderA, "127.0.0.2", "201", "Alice", kToneA);
    if (!offerG722)
        setupA.options = {"--no-g722"};
    StationProcess a(setupA);
    StationProcess b(Prepare(folderB, "127.0.0.3", "202", "Bob", kToneB));
    ASSERT_TRUE(a.Ready()) << a.Output();
    ASSERT_TRUE(b.Ready()) << b.Output();
    ASSERT_TRUE(a.WaitForEvent("registered")) << a.Output();
    ASSERT_TRUE(b.WaitForEvent("registered")) << b.Output();

    // Bad commands are answered with an error line and change nothing.
    const std::pair<std::string, std::string> bad[] = {
        {"frobnicate", "ERROR unknown command frobnicate"},
        {"dial", "ERROR dial needs an argument"},
        {"answer now", "ERROR now names no call"},
        {"hold 0x1234", "ERROR 0x1234 names no call"},
        {"heard 1", "ERROR heard takes no argument"},
        {"dial 1 2", "ERROR too many arguments"},
        {"answer", "ERROR no call rings"},
        {"hold", "ERROR no current call"},
        {"holdstate", "ERROR no current call"},
        {"advance 600001", "ERROR advance takes milliseconds up to 600000"},
        {std::string(300, 'x'), "ERROR line longer than 200 bytes"},
        {"heard", "OK 0"},
    };
    for (const auto& [command, answer] : bad)
        EXPECT_EQ(a.Command(command), answer) << command;

    // A dials B; B rings and answers; both are cut through.
    const std::string callA = RecordOf(a.Command("dial 202"));
    ASSERT_FALSE(callA.empty()) << a.Output();
    ASSERT_TRUE(b.WaitForOutput([&](const std::string&) { return !RecordIn(b, 0, "call", " incoming").empty(); }))
        << b.Output();
    const std::string callB = RecordIn(b, 0, "call", " incoming");
    ASSERT_TRUE(b.WaitForEvent("state " + callB + " 9")) << b.Output();
    ASSERT_TRUE(a.WaitForEvent("state " + callA + " 6")) << a.Output();
    EXPECT_EQ(b.Command("answer"), "OK " + callB);
    ASSERT_TRUE(a.WaitForEvent("cut " + callA + " cutThru")) << a.Output();
    ASSERT_TRUE(b.WaitForEvent("cut " + callB + " cutThru")) << b.Output();

    // Each hears the other's tone for a while; then A hangs up.
    ASSERT_TRUE(WaitFor([&] { return Heard(a) >= kHeardSamples && Heard(b) >= kHeardSamples; }, kGuardMs))
        << a.Output() << b.Output();
    EXPECT_EQ(a.Command("release"), "OK " + callA);
    ASSERT_TRUE(a.WaitForEvent("state " + callA + " 8")) << a.Output();
    ASSERT_TRUE(b.WaitForEvent("state " + callB + " 8")) << b.Output();
    ASSERT_TRUE(a.WaitForEvent("ras sent disengageRequest")) << a.Output();
    ASSERT_TRUE(b.WaitForEvent("ras sent disengageRequest")) << b.Output();
    ASSERT_TRUE(a.WaitForEvent("ras received disengageConfirm")) << a.Output();
    ASSERT_TRUE(b.WaitForEvent("ras received disengageConfirm")) << b.Output();

    // The released records stay until their deletion delay has passed on
    // the stations' clocks, and go then.
    ASSERT_TRUE(a.WaitForTrace("CallRecord::Free ", "CR=" + callA + ",")) << a.Output();
    ASSERT_TRUE(b.WaitForTrace("CallRecord::Free ", "CR=" + callB + ",")) << b.Output();
    EXPECT_EQ(a.Command("advance 59000"), "OK");
    EXPECT_EQ(b.Command("advance 59000"), "OK");
    EXPECT_EQ(a.Output().find("CallRecord::~CallRecord"), std::string::npos) << a.Output();
    EXPECT_EQ(b.Output().find("CallRecord::~CallRecord"), std::string::npos) << b.Output();
    EXPECT_EQ(a.Command("advance 1000"), "OK");
    EXPECT_EQ(b.Command("advance 1000"), "OK");
    ASSERT_TRUE(a.WaitForTrace("CallRecord::~CallRecord", "CR=" + callA + ",")) << a.Output();
    ASSERT_TRUE(b.WaitForTrace("CallRecord::~CallRecord", "CR=" + callB + ",")) << b.Output();

    // The states and cut states of each side, in order.
    // A: admission, Setup, alerting (the ring-back cut), then the answer
    // with its fast-start media (cut through) and the release. B:
    // admission, presenting, then answered and cut through at once.
    EXPECT_EQ(Progress(a, callA), (std::vector<std::string>{"cut cutNone", "state 1", "state 3", "state 6",
                                                             "cut cutAlerting", "cut cutThru", "state 7", "state 8"}))
        << a.Output();
    EXPECT_EQ(Progress(b, callB),
              (std::vector<std::string>{"state 2", "state 9", "cut cutPresenting", "cut cutThru", "state 7", "state 8"}))
        << b.Output();

    EXPECT_EQ(a.Quit(), 0) << a.Output();
    EXPECT_EQ(b.Quit(), 0) << b.Output();
    ExpectTone(folderB.File("speaker.wav"), kToneA);
    ExpectTone(folderA.File("speaker.wav"), kToneB);

    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();
    if (offerG722)
        ExpectCleanCall(capture, "127.0.0.2", "127.0.0.3", "g722", 9);
    else
        ExpectCleanCall(capture, "127.0.0.2", "127.0.0.3", "g711A", 8);
}

TEST_F(StationCallTest, ACallsBAndTheTonesCrossInG722AndTheCaptureIsClean) {
    if (!RunInNewNetNamespace())
        return;
    CallAndHangUp(true);
}

TEST_F(StationCallTest, WithoutG722OfferedTheCallRunsInALaw) {
    if (!RunInNewNetNamespace())
        return;
    CallAndHangUp(false);
}

// Digits dialled while the far end rings reach it once, at the answer; a
// hold and a retrieve go to the far end as H.450.4 invokes, which the far
// end (serving remote hold as the PBX does) answers; a third call offered
// while two ring is refused at once.
TEST_F(StationCallTest, PendingDigitsGoOnceHoldAndRetrieveAreAnsweredAndAThirdCallIsRefused) {
    if (!RunInNewNetNamespace())
        return;
    TempDir dir, folderA, folderB;
    const std::string capture = dir.File("variants.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "tcp or udp", "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();
    StartGatekeeper();
    StationProcess a(Prepare(folderA, "127.0.0.2", "201", "Alice", kToneA));
    StationSetup setupB = Prepare(folderB, "127.0.0.3", "202", "Bob", kToneB);
    setupB.options = {"--serve-remote-hold"};
    StationProcess b(setupB);
    ASSERT_TRUE(a.Ready()) << a.Output();
    ASSERT_TRUE(b.Ready()) << b.Output();
    ASSERT_TRUE(a.WaitForEvent("registered")) << a.Output();
    ASSERT_TRUE(b.WaitForEvent("registered")) << b.Output();

    {
        SCOPED_TRACE("pending digits, hold and retrieve");
        const std::string callA = RecordOf(a.Command("dial 202"));
        ASSERT_FALSE(callA.empty());
        ASSERT_TRUE(a.WaitForEvent("state " + callA + " 6")) << a.Output();
        std::string callB = RecordIn(b, 0, "call", " incoming");
        ASSERT_FALSE(callB.empty()) << b.Output();
        EXPECT_EQ(a.Command("digits 5"), "OK " + callA);
        ASSERT_TRUE(a.WaitForEvent("dialled " + callA + " 5")) << a.Output();
        EXPECT_EQ(b.Command("answer"), "OK " + callB);
        ASSERT_TRUE(a.WaitForEvent("state " + callA + " 7")) << a.Output();
        ASSERT_TRUE(b.WaitForEvent("signal " + callB + " 5")) << b.Output();

        // Held once the far end has answered: the record keeps its state
        // and cut state, and sends nothing, while the far end's audio
        // still arrives for a while (half a second of it).
        ASSERT_TRUE(WaitFor([&] { return Heard(b) >= kRate / 2; }, kGuardMs)) << a.Output() << b.Output();
        const std::vector<std::string> before = Progress(a, callA);
        EXPECT_EQ(a.Command("holdstate " + callA), "OK 0");
        EXPECT_EQ(a.Command("hold"), "OK " + callA);
        ASSERT_TRUE(b.WaitForEvent("remote hold answered " + callB)) << b.Output();
        ASSERT_TRUE(WaitFor([&] { return a.Command("holdstate " + callA) == "OK 2"; }, kGuardMs)) << a.Output();
        const uint32_t heardHeld = Heard(a);
        ASSERT_TRUE(WaitFor([&] { return Heard(a) >= heardHeld + kRate / 2; }, kGuardMs)) << a.Output();
        // Retrieved once the far end has answered that too.
        EXPECT_EQ(a.Command("retrieve"), "OK " + callA);
        ASSERT_TRUE(a.WaitForTrace("Retrieve - Retrieving held call", "CR=" + callA + ",")) << a.Output();
        ASSERT_TRUE(b.WaitForEvent("remote retrieve answered " + callB)) << b.Output();
        ASSERT_TRUE(WaitFor([&] { return a.Command("holdstate " + callA) == "OK 0"; }, kGuardMs)) << a.Output();
        const uint32_t heardRetrieved = Heard(a);
        ASSERT_TRUE(WaitFor([&] { return Heard(a) >= heardRetrieved + kRate / 2; }, kGuardMs)) << a.Output();
        EXPECT_EQ(Progress(a, callA), before) << a.Output();
        EXPECT_EQ(a.Command("release"), "OK " + callA);
        ASSERT_TRUE(b.WaitForEvent("state " + callB + " 8")) << b.Output();
        // The digit went once on the call; the far end may hear it both on
        // the call and among the stream's telephone events, never twice on one.
        EXPECT_GE(CountEvents(b, "signal " + callB + " 5"), 1);
        EXPECT_LE(CountEvents(b, "signal " + callB + " 5"), 2);
    }
    {
        SCOPED_TRACE("a third call");
        const size_t before = b.Events().size();
        std::vector<std::string> calls;
        for (int i = 0; i < 2; ++i) {
            calls.push_back(RecordOf(a.Command("dial 202")));
            ASSERT_TRUE(a.WaitForEvent("state " + calls.back() + " 6")) << a.Output();
        }
        const std::string third = RecordOf(a.Command("dial 202"));
        ASSERT_TRUE(a.WaitForEvent("state " + third + " 8")) << a.Output();
        EXPECT_TRUE(a.WaitForEvent("cut " + third + " cutNU")) << a.Output();
        ASSERT_TRUE(b.WaitForTrace("OnSetup too many calls > 2 sending immediate disconnect", "CR=")) << b.Output();
        // B shows the two that ring, never the third.
        std::vector<std::string> events = b.Events();
        int shown = 0;
        for (size_t i = before; i < events.size(); ++i)
            shown += events[i].rfind("call ", 0) == 0;
        EXPECT_EQ(shown, 2) << b.Output();
        for (const std::string& call : calls) {
            EXPECT_EQ(a.Command("release " + call), "OK " + call);
            ASSERT_TRUE(a.WaitForEvent("state " + call + " 8")) << a.Output();
        }
    }
    EXPECT_EQ(a.Quit(), 0) << a.Output();
    EXPECT_EQ(b.Quit(), 0) << b.Output();
    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();

    const std::vector<TsharkPacket> packets =
        TsharkDecodeCapture(capture, {"--enable-heuristic", "q931_tcp", "-Y", "q931 || h245"});
    std::vector<std::string> digits;
    for (const TsharkPacket& packet : packets) {
        EXPECT_TRUE(packet.Problems().empty()) << testing::PrintToString(packet.Problems());
        if (packet.Has("ip.src", "127.0.0.2"))
            for (const std::string& d : packet.Values("h245.alphanumeric"))
                digits.push_back(d);
    }
    EXPECT_EQ(digits, std::vector<std::string>{"5"}) << "the pending digit, once";

    // The H.450 components a filter picks, as lines of tab-separated fields.
    auto components = [&](const std::string& filter, const std::vector<std::string>& fields) {
        std::vector<std::string> argv = {"tshark", "-n", "-r", capture, "--enable-heuristic", "q931_tcp",
                                         "-Y", filter, "-T", "fields"};
        for (const std::string& field : fields) {
            argv.push_back("-e");
            argv.push_back(field);
        }
        const ProgramResult run = RunProgram(argv);
        EXPECT_EQ(run.status, 0) << run.out;
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> row;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, '\t');)
                row.push_back(cell);
            rows.push_back(row);
        }
        return rows;
    };
    // A's hold and retrieve are remoteHold and remoteRetrieve invokes, each
    // answered by a return result of B's, in that order; B refuses nothing.
    const auto invokes = components("ip.src == 127.0.0.2 && h450.ros.invoke_element",
                                    {"frame.number", "h450.ros.invokeId", "h450.ros.local"});
    const auto results = components("ip.src == 127.0.0.3 && h450.ros.returnResult_element",
                                    {"frame.number", "h450.ros.invokeId"});
    const auto refusals =
        components("h450.ros.reject_element || h450.ros.returnError_element", {"frame.number"});
    ASSERT_EQ(invokes.size(), 2u) << testing::PrintToString(invokes);
    ASSERT_EQ(results.size(), 2u) << testing::PrintToString(results);
    EXPECT_TRUE(refusals.empty()) << testing::PrintToString(refusals);
    for (const auto& row : invokes)
        ASSERT_EQ(row.size(), 3u) << testing::PrintToString(invokes);
    for (const auto& row : results)
        ASSERT_EQ(row.size(), 2u) << testing::PrintToString(results);
    EXPECT_EQ(invokes[0][2], std::to_string(APDU::RemoteHold));
    EXPECT_EQ(invokes[1][2], std::to_string(APDU::RemoteRetrieve));
    std::vector<long> invokeFrames, answerFrames;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i][1], invokes[i][1]) << "the answer to the invoke, by its id";
        invokeFrames.push_back(std::stol(invokes[i][0]));
        answerFrames.push_back(std::stol(results[i][0]));
    }
    EXPECT_LT(invokeFrames[0], answerFrames[0]);
    EXPECT_LT(answerFrames[0], invokeFrames[1]);
    EXPECT_LT(invokeFrames[1], answerFrames[1]);

    // From the hold to the retrieve A sent B no audio (a packet already on
    // its way as the hold went out aside); before it, a call's worth.
    const ProgramResult rtp = RunProgram({"tshark", "-n", "-r", capture, "-o", "rtp.heuristic_rtp:TRUE", "-Y",
                                          "rtp && ip.src == 127.0.0.2", "-T", "fields", "-e", "frame.number"});
    ASSERT_EQ(rtp.status, 0) << rtp.out;
    int beforeHold = 0, held = 0;
    std::istringstream rows(rtp.out);
    for (long number; rows >> number;) {
        beforeHold += number < invokeFrames[0];
        held += number > answerFrames[0] && number < invokeFrames[1];
    }
    EXPECT_GE(beforeHold, 10) << rtp.out;
    EXPECT_LE(held, 1) << rtp.out;
}

// ---- with the outside endpoint ---------------------------------------------------

constexpr const char* kPeerAddress = "127.0.0.4";

std::string PeerDir() {
    const char* dir = std::getenv("TYXORA_OOH323C");
    return dir != nullptr ? dir : "";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ooh323c "simple" endpoint on 127.0.0.4, registered with the
// gatekeeper side as 5005, answering calls at once; a fresh one for each
// call, in a folder of its own (it writes its logs there).
class Peer {
public:
    Peer(const TempDir& dir, const std::vector<std::string>& options, unsigned short port)
        : folder(dir.Path()), process(Arguments(dir.Path(), options, port)) {}

    static std::vector<std::string> Arguments(const std::string& folder, const std::vector<std::string>& options,
                                              unsigned short port) {
        std::vector<std::string> argv = {"env", "-C", folder, PeerDir() + "/bin/simple", "--use-ip", kPeerAddress,
                                         "--use-port", std::to_string(port), "--gk", "127.0.0.1:1719",
                                         "--h323id", "5005", "--user", "Peer", "--user-number", "5005",
                                         "--mediadll", PeerDir() + "/lib/liboomedia.so", "--auto-answer", "-t"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--listen");
        return argv;
    }
    // It places and takes calls only once it has read our RCF.
    bool Registered() {
        return WaitFor([&] { return Log().find("(RCF) message received") != std::string::npos; }, kGuardMs);
    }
    bool CallEnded() { return process.WaitForLine(" Ended - ", kGuardMs); }
    std::string Log() { return ReadFile(folder + "/simple.log"); }
    std::string Output() {
        process.Collect();
        return process.Output() + "\n---- simple.log ----\n" + Log();
    }
    int Quit() {
        process.Write("q\n");
        return process.Wait(kGuardMs);
    }

    std::string folder;
    ChildProcess process;
};

// The peer's media programs load its media library from their library path.
std::vector<std::string> MediaPeer(const std::string& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"env", "-C", folder, "LD_LIBRARY_PATH=" + PeerDir() + "/lib"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

uint32_t Spoken(StationProcess& station) {
    std::string answer = station.Command("spoken");
    return answer.rfind("OK ", 0) == 0 ? static_cast<uint32_t>(std::stoul(answer.substr(3))) : 0;
}

struct PeerMode {
    const char* name;
    std::vector<std::string> options;
};

TEST_F(StationCallTest, WithTheOutsideEndpointAndItsPlayerThroughTheGatekeeper) {
    if (!RunInNewNetNamespace())
        return;
    ASSERT_FALSE(PeerDir().empty()) << "TYXORA_OOH323C names the built peer";
    TempDir dir, folderA;
    const std::string capture = dir.File("peer.pcapng");
    ChildProcess dumpcap({"dumpcap", "-q", "-i", "lo", "-f", "tcp or udp", "-w", capture});
    ASSERT_TRUE(dumpcap.WaitForLine("File: ", kGuardMs)) << "dumpcap did not start: " << dumpcap.Output();
    StartGatekeeper();
    // A also takes calls on 1720, where the player calls.
    StationSetup setup = Prepare(folderA, "127.0.0.2", "201", "Alice", kToneA);
    setup.options = {"--call-port", "1720"};
    StationProcess a(setup);
    ASSERT_TRUE(a.Ready()) << a.Output();
    ASSERT_TRUE(a.WaitForEvent("registered")) << a.Output();

    // The player calls A and plays its tone; A answers and hears it.
    {
        SCOPED_TRACE("the player calls A");
        TempDir playerDir;
        const std::string wav = playerDir.File("tone.wav");
        {
            WaveFile file;
            ASSERT_EQ(file.Create(wav.c_str(), WaveFile::FormatPCM, 8000), 0);
            const std::vector<short> samples = tone::Make(kToneB, kAmplitude, 8000, 4 * 8000);
            ASSERT_EQ(file.Write(samples.data(), static_cast<int>(samples.size())), static_cast<int>(samples.size()));
            ASSERT_EQ(file.Close(), 0);
        }
        ChildProcess player(MediaPeer(playerDir.Path(), {PeerDir() + "/bin/ooPlayer", "--audio-file", wav,
                                                         "--use-ip", kPeerAddress, "127.0.0.2"}));
        ASSERT_TRUE(a.WaitForOutput([&](const std::string&) { return !RecordIn(a, 0, "call", " incoming").empty(); }))
            << a.Output() << ReadFile(playerDir.File("player.log"));
        const std::string call = RecordIn(a, 0, "call", " incoming");
        ASSERT_TRUE(a.WaitForEvent("state " + call + " 9")) << a.Output();
        EXPECT_EQ(a.Command("answer"), "OK " + call);
        ASSERT_TRUE(a.WaitForEvent("cut " + call + " cutThru")) << a.Output();
        ASSERT_TRUE(WaitFor([&] { return Heard(a) >= kHeardSamples; }, kGuardMs))
            << a.Output() << ReadFile(playerDir.File("player.log"));
        EXPECT_EQ(a.Command("release"), "OK " + call);
        ASSERT_TRUE(a.WaitForEvent("state " + call + " 8")) << a.Output();
        player.CloseInput();
        EXPECT_EQ(player.Wait(kGuardMs), 0) << player.Output() << ReadFile(playerDir.File("player.log"));
    }

    // A calls the peer by its number through the gatekeeper, and the peer
    // calls A by its alias, in each of the peer's modes: fast start and
    // H.245 tunnelling each on or off.
    const PeerMode modes[] = {
        {"fast start, tunnelled", {}},
        {"no fast start, tunnelled", {"--no-faststart"}},
        {"fast start, not tunnelled", {"--no-tunneling"}},
        {"no fast start, H.245 separate", {"--no-faststart", "--no-tunneling"}},
    };
    unsigned short port = 2730;
    int calls = 0;
    for (const PeerMode& mode : modes) {
        SCOPED_TRACE(mode.name);
        for (bool aCalls : {true, false}) {
            SCOPED_TRACE(aCalls ? "A calls the peer" : "the peer calls A");
            TempDir peerDir;
            Peer peer(peerDir, mode.options, port++);
            ASSERT_TRUE(peer.Registered()) << peer.Output();
            std::string call;
            if (aCalls) {
                call = RecordOf(a.Command("dial 5005"));
                ASSERT_FALSE(call.empty()) << a.Output();
            } else {
                const size_t before = a.Events().size();
                peer.process.Write("c 201\n");
                ASSERT_TRUE(a.WaitForOutput(
                    [&](const std::string&) { return !(call = RecordIn(a, before, "call", " incoming")).empty(); }))
                    << a.Output() << peer.Output();
                ASSERT_TRUE(a.WaitForEvent("state " + call + " 9")) << a.Output() << peer.Output();
                EXPECT_EQ(a.Command("answer"), "OK " + call);
            }
            ASSERT_TRUE(a.WaitForEvent("state " + call + " 7")) << a.Output() << peer.Output();
            ASSERT_TRUE(a.WaitForEvent("cut " + call + " cutThru")) << a.Output() << peer.Output();
            // A second of A's tone goes out before A hangs up.
            const uint32_t from = Spoken(a);
            ASSERT_TRUE(WaitFor([&] { return Spoken(a) >= from + kRate; }, kGuardMs)) << a.Output();
            EXPECT_EQ(a.Command("release"), "OK " + call);
            ASSERT_TRUE(a.WaitForEvent("state " + call + " 8")) << a.Output();
            ASSERT_TRUE(peer.CallEnded()) << peer.Output();
            EXPECT_EQ(peer.Quit(), 0) << peer.Output();
            ++calls;
        }
    }
    EXPECT_EQ(a.Quit(), 0) << a.Output();
    ExpectTone(folderA.File("speaker.wav"), kToneB);

    SendMarker();
    ASSERT_TRUE(WaitFor([&] { return MarkerCaptured(capture); }, kGuardMs)) << dumpcap.Output();
    dumpcap.Stop();
    // Every call carries A's tone to the peer as mu-law (payload type 0), one
    // stream per call; nothing in the capture is malformed.
    const std::vector<std::string> read = {"tshark", "-n", "-r", capture, "-o", "rtp.heuristic_rtp:TRUE",
                                           "--enable-heuristic", "q931_tcp"};
    auto tshark = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = read;
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    };
    const ProgramResult bad = tshark({"-Y", "_ws.malformed || _ws.expert.severity == error"});
    ASSERT_EQ(bad.status, 0) << bad.out;
    EXPECT_EQ(bad.out, "");
    const ProgramResult toPeer = tshark({"-Y", "rtp && ip.src == 127.0.0.2 && ip.dst == 127.0.0.4", "-T", "fields",
                                         "-e", "rtp.ssrc", "-e", "rtp.p_type"});
    ASSERT_EQ(toPeer.status, 0);
    std::map<std::string, std::map<std::string, int>> streams;  // ssrc: payload type: packets
    std::istringstream rows(toPeer.out);
    for (std::string row; std::getline(rows, row);) {
        std::istringstream f(row);
        std::string ssrc, type;
        if (f >> ssrc >> type)
            ++streams[ssrc][type];
    }
    EXPECT_EQ(static_cast<int>(streams.size()), calls) << toPeer.out;
    // Without fast start A opened its channel by H.245, tunnelled and on a
    // connection of its own.
    const std::vector<TsharkPacket> h245 =
        TsharkDecodeCapture(capture, {"--enable-heuristic", "q931_tcp", "-Y", "h245"});
    const std::string kOpen = std::to_string(H245::RequestMessage::openLogicalChannel);
    int ourOpens = 0, separate = 0;
    for (const TsharkPacket& packet : h245) {
        EXPECT_TRUE(packet.Problems().empty()) << testing::PrintToString(packet.Problems());
        ourOpens += packet.Has("ip.src", "127.0.0.2") && packet.Has("h245.request", kOpen);
        separate += !packet.Has("q931.message_type");
    }
    EXPECT_GE(ourOpens, 4);
    EXPECT_GT(separate, 0);
    for (const auto& [ssrc, types] : streams) {
        EXPECT_EQ(types.size(), 1u) << ssrc;
        EXPECT_GE(types.count("0") ? types.at("0") : 0, kRate / 480) << ssrc;
    }
}

}  // namespace
