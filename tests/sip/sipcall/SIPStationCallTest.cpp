// Whole SIP calls from the headless test station (tyx_station in SIP mode:
// the real call records, call-control thread and SIP stack) on 127.0.0.4,
// registered with kamailio on 127.0.0.2 (registrar, digest accounts, a
// proxy that challenges every INVITE and record-routes), to baresip on
// 127.0.0.3, which registers there too, answers at once and plays a WAV
// tone as its microphone. Everything runs in a network namespace of the
// test's own, where dumpcap records the loopback: the call must connect
// with RTP both ways (tshark's rtp,streams), baresip's tone must reach the
// station's speaker, and the call must end with a BYE from either side.
// A second baresip on 127.0.0.5 is the party of the blind transfers.

#include "media/WaveFile.h"
#include "tests/app/station/StationProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tone.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = StationProcess::kGuardMs;
constexpr double kFarTone = 600;  // baresip's microphone
constexpr double kOwnTone = 1000;  // the station's

std::string KamailioConfig(const TempDir& dir) {
    return "#!KAMAILIO\n"
           "debug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\n"
           "listen=udp:127.0.0.2:5060\nalias=\"127.0.0.2:5060\"\n"
           "loadmodule \"pv.so\"\nloadmodule \"xlog.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
           "loadmodule \"rr.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\nloadmodule \"siputils.so\"\n"
           "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"db_text.so\"\n"
           "loadmodule \"auth.so\"\nloadmodule \"auth_db.so\"\n"
           "modparam(\"usrloc\", \"db_mode\", 0)\n"
           "modparam(\"auth_db\", \"db_url\", \"text://" + dir.File("db") + "\")\n"
           "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
           "modparam(\"auth_db\", \"password_column\", \"password\")\n"
           "modparam(\"auth_db\", \"load_credentials\", \"\")\n"
           "modparam(\"auth_db\", \"use_domain\", 0)\n"
           "event_route[core:worker-one-init] {\n    xlog(\"L_INFO\", \"kamailio ready\\n\");\n}\n"
           "request_route {\n"
           "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
           "    if (has_totag()) {\n"
           "        if (loose_route()) {\n"
           "            xlog(\"L_INFO\", \"routed $rm from $si\\n\");\n"
           "            if (is_method(\"NOTIFY\")) { xlog(\"L_INFO\", \"sipfrag from $si: $(rb{s.substr,0,11})\\n\"); }\n"
           "            t_relay();\n            exit;\n        }\n"
           "        if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
           "        xlog(\"L_INFO\", \"no route for $rm from $si\\n\");\n"
           "        sl_send_reply(\"404\", \"Not here\");\n        exit;\n    }\n"
           "    if (is_method(\"CANCEL\")) { if (t_check_trans()) { xlog(\"L_INFO\", \"CANCEL from $si\\n\"); t_relay(); } exit; }\n"
           "    t_check_trans();\n"
           "    if (is_method(\"REGISTER\")) {\n"
           "        if (!www_authorize(\"pbx\", \"subscriber\")) { www_challenge(\"pbx\", \"0\"); exit; }\n"
           "        save(\"location\");\n        xlog(\"L_INFO\", \"registered $tU\\n\");\n        exit;\n    }\n"
           "    if (is_method(\"INVITE\")) {\n"
           "        if (!proxy_authorize(\"pbx\", \"subscriber\")) {\n"
           "            xlog(\"L_INFO\", \"challenged INVITE of $fU\\n\");\n"
           "            proxy_challenge(\"pbx\", \"0\");\n            exit;\n        }\n"
           "        xlog(\"L_INFO\", \"authorised INVITE of $fU to $rU\\n\");\n"
           "        consume_credentials();\n        record_route();\n"
           "        if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
           "        t_relay();\n        exit;\n    }\n"
           "    sl_send_reply(\"405\", \"Method Not Allowed\");\n}\n";
}

void WriteAccounts(const TempDir& dir) {
    RunProgram({"mkdir", "-p", dir.File("db")});
    std::ofstream(dir.File("db/version")) << "id(int,auto) table_name(string) table_version(int) \n"
                                             "0:version:1\n0:subscriber:7\n0:location:9\n";
    std::ofstream(dir.File("db/subscriber"))
        << "id(int,auto) username(string) domain(string) password(string) ha1(string) ha1b(string) \n"
           "1:201:pbx:s3cret:-:-\n2:202:pbx:b0bpw:-:-\n3:203:pbx:c4rolpw:-:-\n";
}

// A baresip of its own folder, on its own address (SIP on 5060, ctrl_tcp
// on 4444), registering user with kamailio; answer: "auto" or "manual".
void WriteBaresip(const TempDir& dir, const std::string& folder = "baresip", const std::string& address = "127.0.0.3",
                  const std::string& user = "202", const std::string& password = "b0bpw",
                  const std::string& answer = "auto", const std::string& rtpPorts = "20000-20100") {
    RunProgram({"mkdir", "-p", dir.File(folder)});
    std::ofstream(dir.File(folder + "/config"))
        << "poll_method epoll\nsip_listen " << address << ":5060\nrtp_ports " << rtpPorts << "\n"
           "audio_player aufile," << dir.File(folder + "/heard.wav") << "\n"
           "audio_source aufile," << dir.File("baresip/tone.wav") << "\n"
           "audio_alert aufile," << dir.File(folder + "/alert.wav") << "\n"
           "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
           "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
           "ctrl_tcp_listen " << address << ":4444\n";
    std::ofstream(dir.File(folder + "/accounts"))
        << "<sip:" << user << "@127.0.0.2:5060>;auth_pass=" << password << ";answermode=" << answer
        << ";regint=600;audio_codecs=PCMA\n";
}

// A command to baresip over ctrl_tcp: one netstring of JSON.
bool BaresipCommand(const std::string& command, const std::string& params = "",
                    const std::string& address = "127.0.0.3") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4444);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const std::string json =
        "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t1\"}";
    const std::string frame = std::to_string(json.size()) + ":" + json + ",";
    ok = ok && send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    char answer[512];
    ok = ok && recv(fd, answer, sizeof answer, 0) > 0;
    close(fd);
    return ok;
}

std::vector<short> ReadSamples(const std::string& path) {
    WaveFile file;
    std::vector<short> samples;
    if (file.Open(path.c_str()) != 0)
        return samples;
    short block[4800];
    for (int n; (n = file.Read(block, 4800)) > 0;)
        samples.insert(samples.end(), block, block + n);
    return samples;
}

uint32_t Heard(StationProcess& station) {
    std::string answer = station.Command("heard");
    return answer.rfind("OK ", 0) == 0 ? static_cast<uint32_t>(std::stoul(answer.substr(3))) : 0;
}

std::string RecordOf(const std::string& answer) { return answer.rfind("OK ", 0) == 0 ? answer.substr(3) : ""; }

uint32_t Spoken(StationProcess& station) {
    std::string answer = station.Command("spoken");
    return answer.rfind("OK ", 0) == 0 ? static_cast<uint32_t>(std::stoul(answer.substr(3))) : 0;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How often text stands in output.
size_t Count(const std::string& output, const std::string& text) {
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size()))
        ++n;
    return n;
}

// Every dialog and user agent the station made has been deleted (each
// writes a line when made and when deleted).
bool NothingLeftAlive(const std::string& output) {
    return Count(output, "SIPDialog::SIPDialog ") == Count(output, "SIPDialog::~SIPDialog ") &&
           Count(output, "SIPProxyServer::SIPProxyServer ") == Count(output, "SIPProxyServer::~SIPProxyServer ");
}

// One RTP packet of the capture: when, from where to where.
struct Packet {
    double time;
    std::string from, to;
};

class SIPStationCallTest : public testing::Test {
protected:
    void Start() {
        ASSERT_EQ(RunProgram({"ip", "route", "add", "default", "dev", "lo", "src", "127.0.0.3"}).status, 0);
        dumpcap = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dumpcap", "-q", "-i", "lo", "-f", "udp", "-w", capture});
        ASSERT_TRUE(dumpcap->WaitForLine("File: ", kGuardMs)) << dumpcap->Output();
        WriteAccounts(dir);
        std::ofstream(dir.File("kamailio.cfg")) << KamailioConfig(dir);
        kamailio = std::make_unique<ChildProcess>(std::vector<std::string>{
            "kamailio", "-f", dir.File("kamailio.cfg"), "-DD", "-E", "-m", "16", "-M", "4", "-Y", dir.Path(), "-w",
            dir.Path()});
        ASSERT_TRUE(kamailio->WaitForLine("kamailio ready", kGuardMs)) << kamailio->Output();
        WriteBaresip(dir);
        ASSERT_EQ(RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir.File("baresip/tone.wav"), "synth",
                              "30", "sine", std::to_string(kFarTone), "vol", "0.25"})
                      .status,
                  0);
        baresip = std::make_unique<ChildProcess>(std::vector<std::string>{"baresip", "-f", dir.File("baresip")});
        ASSERT_TRUE(baresip->WaitForLine("200 OK", kGuardMs)) << baresip->Output();
        ASSERT_EQ(RunProgram({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", folder.File("microphone.wav"),
                              "synth", "30", "sine", std::to_string(kOwnTone), "vol", "0.22"})
                      .status,
                  0);
        StationSetup setup;
        setup.address = "127.0.0.4";
        setup.alias = "201";
        setup.name = "Alice";
        setup.folder = folder.Path();
        setup.microphone = "microphone.wav";
        setup.speaker = "speaker.wav";
        setup.options = {"--sip", "127.0.0.2:5060", "--sip-port", "5060", "--sip-password", "s3cret"};
        station = std::make_unique<StationProcess>(setup);
        ASSERT_TRUE(station->Ready()) << station->Output();
        ASSERT_TRUE(station->WaitForEvent("registered")) << station->Output() << kamailio->Output();
    }

    // Dials baresip, waits for the audio to be cut through and for a second
    // and a half of its tone at the speaker; the record.
    std::string CallAndListen() {
        const std::string record = RecordOf(station->Command("dial 202"));
        EXPECT_FALSE(record.empty());
        EXPECT_TRUE(station->WaitForEvent("cut " + record + " cutThru")) << station->Output() << kamailio->Output();
        EXPECT_TRUE(WaitFor([&] { return Heard(*station) >= 24000; }, kGuardMs)) << station->Output();
        return record;
    }

    // The RTP streams of the capture as "from to" and their payload type.
    std::map<std::string, std::string> Streams() {
        dumpcap->Stop();
        ProgramResult streams =
            RunProgram({"tshark", "-n", "-r", capture, "-o", "rtp.heuristic_rtp:TRUE", "-q", "-z", "rtp,streams"});
        std::map<std::string, std::string> directions;
        std::istringstream lines(streams.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string start, end, fromIp, fromPort, toIp, toPort, ssrc, payload;
            if (f >> start >> end >> fromIp >> fromPort >> toIp >> toPort >> ssrc >> payload &&
                ssrc.rfind("0x", 0) == 0)
                directions[fromIp + " " + toIp] = payload;
        }
        return directions;
    }

    // The RTP packets of the capture, in order.
    std::vector<Packet> RtpPackets() {
        dumpcap->Stop();
        ProgramResult fields =
            RunProgram({"tshark", "-n", "-r", capture, "-o", "rtp.heuristic_rtp:TRUE", "-Y", "rtp", "-T", "fields",
                        "-e", "frame.time_epoch", "-e", "ip.src", "-e", "ip.dst"});
        std::vector<Packet> packets;
        std::istringstream lines(fields.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            Packet p;
            if (f >> p.time >> p.from >> p.to)
                packets.push_back(p);
        }
        return packets;
    }
    static size_t Between(const std::vector<Packet>& packets, const std::string& from, double start, double end) {
        size_t n = 0;
        for (const Packet& p : packets)
            if (p.from == from && p.time > start && p.time < end)
                ++n;
        return n;
    }

    // baresip dials the station, which answers; the record once the far
    // end's tone is heard.
    std::string AnswerBaresip() {
        EXPECT_TRUE(BaresipCommand("dial", "sip:201@127.0.0.2"));
        std::string record;
        EXPECT_TRUE(station->WaitForOutput([&](const std::string&) {
            for (const std::string& e : station->Events())
                if (e.rfind("call ", 0) == 0 && e.size() > 14 && e.compare(e.size() - 9, 9, " incoming") == 0)
                    record = e.substr(5, e.size() - 14);
            return !record.empty();
        })) << station->Output() << kamailio->Output();
        EXPECT_EQ(station->Command("answer " + record).rfind("OK", 0), 0u);
        EXPECT_TRUE(station->WaitForEvent("cut " + record + " cutThru")) << station->Output();
        EXPECT_TRUE(WaitFor([&] { return Heard(*station) >= 24000; }, kGuardMs)) << station->Output();
        return record;
    }
    // Waits until the station's microphone has made another second of
    // audio: the window of a hold, in the station's own audio.
    void ASecondOfMicrophone() {
        const uint32_t from = Spoken(*station);
        EXPECT_TRUE(WaitFor([&] { return Spoken(*station) >= from + 16000; }, kGuardMs));
    }
    void HeardAgain() {
        const uint32_t from = Heard(*station);
        EXPECT_TRUE(WaitFor([&] { return Heard(*station) >= from + 16000; }, kGuardMs)) << station->Output();
    }

    TempDir dir, folder;
    const std::string capture = dir.File("call.pcapng");
    std::unique_ptr<ChildProcess> dumpcap, kamailio, baresip;
    std::unique_ptr<StationProcess> station;
};

TEST_F(SIPStationCallTest, TheStationCallsThroughTheProxyHearsTheToneAndHangsUp) {
    if (!RunInNewNetNamespace())
        return;
    Start();
    if (HasFatalFailure())
        return;
    const std::string record = CallAndListen();
    ASSERT_EQ(station->Command("release " + record).rfind("OK", 0), 0u);
    ASSERT_TRUE(station->WaitForEvent("state " + record + " 8")) << station->Output();
    ASSERT_TRUE(baresip->WaitForLine("terminated", kGuardMs)) << baresip->Output();
    // The proxy challenged the INVITE and let the answer through; the BYE
    // went along the record-route.
    ASSERT_TRUE(kamailio->WaitForLine("routed BYE from 127.0.0.4", kGuardMs)) << kamailio->Output();
    EXPECT_NE(kamailio->Output().find("challenged INVITE of 201"), std::string::npos);
    EXPECT_NE(kamailio->Output().find("authorised INVITE of 201"), std::string::npos);

    // The speaker's recording is whole once the station has ended.
    EXPECT_EQ(station->Quit(), 0);
    const std::vector<short> heard = tone::Slice(ReadSamples(folder.File("speaker.wav")), 16000 * 3 / 10, 16000);
    EXPECT_NEAR(tone::Frequency(heard, 16000), kFarTone, kFarTone * 0.01);
    std::map<std::string, std::string> streams = Streams();
    EXPECT_EQ(streams.size(), 2u) << testing::PrintToString(streams);
    for (const auto& [who, payload] : streams)
        EXPECT_NE(payload.find("g711A"), std::string::npos) << who << " " << payload;
}

TEST_F(SIPStationCallTest, TheFarEndHangsUpAndTheStationReleases) {
    if (!RunInNewNetNamespace())
        return;
    Start();
    if (HasFatalFailure())
        return;
    const std::string record = CallAndListen();
    ASSERT_TRUE(BaresipCommand("hangup"));
    ASSERT_TRUE(station->WaitForEvent("state " + record + " 8")) << station->Output();
    ASSERT_TRUE(kamailio->WaitForLine("routed BYE from 127.0.0.3", kGuardMs)) << kamailio->Output();
    std::map<std::string, std::string> streams = Streams();
    EXPECT_EQ(streams.size(), 2u) << testing::PrintToString(streams);
}

}  // namespace

namespace {

constexpr double kSettle = 0.2;  // for a stream to stop once its hold is confirmed

// baresip calls the station through the proxy. It holds the call (its
// re-INVITE offers sendonly): the station stops sending for as long as its
// microphone makes a second of audio, and sends again after the resume. The
// station holds the call: RTP stops both ways for a second of the
// station's audio and comes back with the retrieve. baresip hangs up, and
// the station keeps no dialog and no user agent.
TEST_F(SIPStationCallTest, BaresipCallsHoldAndResumeBothWaysThenBaresipHangsUp) {
    if (!RunInNewNetNamespace())
        return;
    Start();
    if (HasFatalFailure())
        return;
    const std::string record = AnswerBaresip();
    ASSERT_FALSE(record.empty());

    ASSERT_TRUE(BaresipCommand("hold"));
    ASSERT_TRUE(station->WaitForTrace("SIPCall::OnHoldStateChange", "holding 1")) << station->Output();
    const double farHeld = Now();
    ASecondOfMicrophone();
    const double farResumed = Now();
    ASSERT_TRUE(BaresipCommand("resume"));
    ASSERT_TRUE(station->WaitForTrace("SIPCall::OnHoldStateChange", "holding 0")) << station->Output();
    HeardAgain();

    ASSERT_EQ(station->Command("hold " + record).rfind("OK", 0), 0u);
    ASSERT_TRUE(WaitFor([&] { return station->Command("holdstate " + record) == "OK 2"; }, kGuardMs))
        << station->Output();
    const double ownHeld = Now();
    ASecondOfMicrophone();
    const double ownResumed = Now();
    ASSERT_EQ(station->Command("retrieve " + record).rfind("OK", 0), 0u);
    ASSERT_TRUE(WaitFor([&] { return station->Command("holdstate " + record) == "OK 0"; }, kGuardMs))
        << station->Output();
    HeardAgain();

    ASSERT_TRUE(BaresipCommand("hangup"));
    ASSERT_TRUE(station->WaitForEvent("state " + record + " 8")) << station->Output();
    EXPECT_TRUE(station->WaitForOutput(NothingLeftAlive)) << station->Output();

    const std::vector<Packet> rtp = RtpPackets();
    // baresip's RTP comes from the namespace's default source address.
    const std::string us = "127.0.0.4", far = "127.0.0.1";
    std::ostringstream when;
    when.precision(16);
    when << "far hold " << farHeld << "-" << farResumed << ", own hold " << ownHeld << "-" << ownResumed << "; "
         << rtp.size() << " packets";
    for (size_t i = 0; i < rtp.size(); i += std::max<size_t>(1, rtp.size() / 40))
        when << "\n" << rtp[i].time << " " << rtp[i].from << " " << rtp[i].to;
    SCOPED_TRACE(when.str());
    EXPECT_EQ(Between(rtp, us, farHeld + kSettle, farResumed), 0u);
    EXPECT_GT(Between(rtp, us, farResumed, ownHeld), 0u);
    EXPECT_EQ(Between(rtp, us, ownHeld + kSettle, ownResumed), 0u);
    EXPECT_EQ(Between(rtp, far, ownHeld + kSettle, ownResumed), 0u);
    EXPECT_GT(Between(rtp, us, ownResumed, Now()), 0u);
    EXPECT_GT(Between(rtp, far, ownResumed, Now()), 0u);
}

// baresip calls, the station answers and hangs up: BYE along the proxy's
// record-route, and no dialog or user agent is left.
TEST_F(SIPStationCallTest, BaresipCallsAndTheStationHangsUp) {
    if (!RunInNewNetNamespace())
        return;
    Start();
    if (HasFatalFailure())
        return;
    const std::string record = AnswerBaresip();
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(station->Command("release " + record).rfind("OK", 0), 0u);
    ASSERT_TRUE(station->WaitForEvent("state " + record + " 8")) << station->Output();
    ASSERT_TRUE(baresip->WaitForLine("terminated", kGuardMs)) << baresip->Output();
    ASSERT_TRUE(kamailio->WaitForLine("routed BYE from 127.0.0.4", kGuardMs)) << kamailio->Output();
    EXPECT_TRUE(station->WaitForOutput(NothingLeftAlive)) << station->Output();
    std::map<std::string, std::string> streams = Streams();
    EXPECT_EQ(streams.size(), 2u) << testing::PrintToString(streams);
}

}  // namespace

namespace {

// Where a text first stands in output, npos when nowhere.
size_t At(const std::string& output, const std::string& text) { return output.find(text); }

// The station and baresip A (202, 127.0.0.3) as above, and a second baresip
// B (203, 127.0.0.5) registered with the same kamailio: the party a blind
// transfer hands the call to.
class SIPStationTransferTest : public SIPStationCallTest {
protected:
    void StartB(const std::string& answer) {
        WriteBaresip(dir, "baresipB", "127.0.0.5", "203", "c4rolpw", answer, "20200-20300");
        baresipB = std::make_unique<ChildProcess>(std::vector<std::string>{"baresip", "-f", dir.File("baresipB")});
        ASSERT_TRUE(baresipB->WaitForLine("200 OK", kGuardMs)) << baresipB->Output();
        ASSERT_TRUE(kamailio->WaitForLine("registered 203", kGuardMs)) << kamailio->Output();
    }
    bool BCommand(const std::string& command, const std::string& params = "") {
        return BaresipCommand(command, params, "127.0.0.5");
    }
    std::string Diagnosis() {
        if (baresipB != nullptr)
            baresipB->Collect();
        baresip->Collect();
        return station->Output() + "\n--- kamailio\n" + kamailio->Output() + "\n--- baresip A\n" +
               baresip->Output() + "\n--- baresip B\n" + (baresipB != nullptr ? baresipB->Output() : "");
    }
    // The refer NOTIFYs that passed the proxy from one sender: 100, then
    // 200, and no other final status.
    void ExpectTryingThenOk(const std::string& from) {
        const std::string out = kamailio->Output();
        const size_t trying = At(out, "sipfrag from " + from + ": SIP/2.0 100");
        const size_t ok = At(out, "sipfrag from " + from + ": SIP/2.0 200");
        EXPECT_NE(trying, std::string::npos) << out;
        EXPECT_NE(ok, std::string::npos) << out;
        EXPECT_LT(trying, ok) << out;
        for (const char* status : {"SIP/2.0 4", "SIP/2.0 5", "SIP/2.0 6"})
            EXPECT_EQ(At(out, "sipfrag from " + from + ": " + status), std::string::npos) << out;
    }

    std::unique_ptr<ChildProcess> baresipB;
};

// The station calls baresip A, then B, which rings; the user joins the two
// calls before B answers: a blind transfer. Our REFER goes on A's dialog
// through the proxy, naming B; the ringing call to B is cancelled once A
// reports that it is trying; A calls B, B answers, A's NOTIFYs report 100
// then 200, and the station ends its call with A. The station keeps no
// call, dialog or user agent.
TEST_F(SIPStationTransferTest, TheStationTransfersBaresipBlindToASecondBaresip) {
    if (!RunInNewNetNamespace())
        return;
    Start();
    if (HasFatalFailure())
        return;
    StartB("manual");
    if (HasFatalFailure())
        return;
    const std::string toA = CallAndListen();
    ASSERT_FALSE(toA.empty());
    const std::string toB = RecordOf(station->Command("dial 203"));
    ASSERT_FALSE(toB.empty());
    ASSERT_TRUE(station->WaitForEvent("state " + toB + " 6")) << Diagnosis();

    ASSERT_EQ(station->Command("transfer").rfind("OK", 0), 0u) << Diagnosis();
    ASSERT_TRUE(kamailio->WaitForLine("routed REFER from 127.0.0.4", kGuardMs)) << Diagnosis();
    // The consultation call is given up; A's own call to B rings there.
    ASSERT_TRUE(station->WaitForEvent("state " + toB + " 8")) << Diagnosis();
    ASSERT_TRUE(kamailio->WaitForLine("authorised INVITE of 202 to 203", kGuardMs)) << Diagnosis();
    ASSERT_TRUE(WaitFor([&] { return BCommand("accept"); }, kGuardMs));
    ASSERT_TRUE(kamailio->WaitForLine("sipfrag from 127.0.0.3: SIP/2.0 200", kGuardMs)) << Diagnosis();
    // The station ends its call with A itself, along the record-route.
    ASSERT_TRUE(kamailio->WaitForLine("routed BYE from 127.0.0.4", kGuardMs)) << Diagnosis();
    ASSERT_TRUE(station->WaitForEvent("state " + toA + " 8")) << Diagnosis();
    EXPECT_TRUE(station->WaitForOutput(NothingLeftAlive)) << Diagnosis();
    ExpectTryingThenOk("127.0.0.3");
    EXPECT_EQ(At(kamailio->Output(), "no route for"), std::string::npos) << Diagnosis();
    // A and B talk: A's call to B was answered, and it is still up.
    baresipB->Collect();
    EXPECT_NE(At(baresipB->Output(), "sip:202@"), std::string::npos) << Diagnosis();
    EXPECT_EQ(station->Command("holdstate " + toA).rfind("ERROR", 0), 0u);
}

// The station calls baresip A; A transfers the station to B (a blind REFER
// through the proxy, which record-routed the call). The station accepts
// it, reports that it is trying in a NOTIFY along the dialog's route and
// holds its call with A. (The station does not yet place the call to B:
// the call made for the REFER reaches the call control as a call to
// present, which the station's records cannot carry out.)
TEST_F(SIPStationTransferTest, BaresipTransfersTheStationAndHearsItTrying) {
    if (!RunInNewNetNamespace())
        return;
    Start();
    if (HasFatalFailure())
        return;
    StartB("auto");
    if (HasFatalFailure())
        return;
    const std::string toA = CallAndListen();
    ASSERT_FALSE(toA.empty());

    ASSERT_TRUE(BaresipCommand("transfer", "sip:203@127.0.0.2"));
    ASSERT_TRUE(kamailio->WaitForLine("routed REFER from 127.0.0.3", kGuardMs)) << Diagnosis();
    ASSERT_TRUE(kamailio->WaitForLine("sipfrag from 127.0.0.4: SIP/2.0 100", kGuardMs)) << Diagnosis();
    ASSERT_TRUE(station->WaitForEvent("cut " + toA + " cutHold")) << Diagnosis();
    EXPECT_EQ(At(kamailio->Output(), "no route for"), std::string::npos) << Diagnosis();
}

}  // namespace
