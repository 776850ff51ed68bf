// The demo PBX: on the loopback interface of this machine, the pieces of a
// PBX that the program logs in to, for trying it out and for the demo test.
//
//   tyx_demo_pbx --folder DIR [--company company.ldif] [--schema demo.schema]
//                [--address 127.0.0.1] [--ras-port 1719] [--blf-port 4004]
//                [--name '!Demo/Tyxora'] [--open EXTENSION ...]
//
// It starts slapd with the demo company in the PBX's directory layout (its
// passwords made afresh, see DemoCompany), the project's gatekeeper side as
// the call server (which checks the users' passwords; --open names the
// extensions that may register without one), and the busy-lamp feed of the demo users; writes into
// DIR the password files, the bind names, a tone for the answering station
// (tone.wav) and pbx.env, the ports as shell assignments; prints
// "demo-pbx: ready" once everything listens, and stops everything on
// SIGINT, SIGTERM or SIGHUP, which it is also sent when the process that
// started it ends.

#include "h323/H323Init.h"
#include "h323/Registration.h"
#include "kernel/KernelCfg.h"
#include "media/WaveFile.h"
#include "network/AsyncSocket.h"
#include "tests/app/phone/PbxDirectory.h"
#include "tests/ldap/SlapdServer.h"
#include "tests/support/Tone.h"
#include "tests/support/TriggerThread.h"
#include "tools/demo/BlfFeed.h"
#include "tools/demo/DemoCompany.h"
#include "tools/demo/DemoGatekeeper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

int global_argc = 0;
char** global_argv = nullptr;

namespace {

struct Options {
    std::string folder;
    std::string company = "tools/demo/company.ldif";
    std::string schema = "tools/demo/demo.schema";
    std::string address = "127.0.0.1";
    unsigned short rasPort = 1719;
    unsigned short blfPort = 4004;
    std::string name = "!Demo/Tyxora";
    // Extensions that register with a plain alias, without a password.
    std::set<std::string> open;
};

int Usage(const std::string& why) {
    std::fprintf(stderr,
                 "tyx_demo_pbx: %s\nusage: tyx_demo_pbx --folder DIR [--company FILE] [--schema FILE] "
                 "[--address 127.0.0.X] [--ras-port N] [--blf-port N] [--name ID] [--open EXTENSION ...]\n",
                 why.c_str());
    return 2;
}

bool Port(const char* text, unsigned short* port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != 0 || value > 65535)
        return false;
    *port = static_cast<unsigned short>(value);
    return true;
}

std::string Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return option + " needs a value";
        const char* value = argv[++i];
        if (option == "--folder")
            o->folder = value;
        else if (option == "--company")
            o->company = value;
        else if (option == "--schema")
            o->schema = value;
        else if (option == "--address")
            o->address = value;
        else if (option == "--name")
            o->name = value;
        else if (option == "--open")
            o->open.insert(value);
        else if (option == "--ras-port" ? !Port(value, &o->rasPort)
                 : option == "--blf-port" ? !Port(value, &o->blfPort)
                                            : true)
            return "unknown option or bad value: " + option;
    }
    if (o->folder.empty())
        return "--folder is needed";
    in_addr address{};
    // Loopback only: 127.0.0.0/8.
    if (inet_pton(AF_INET, o->address.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        return "--address must be an address of 127.0.0.0/8";
    return "";
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A minute of a 425 Hz tone at 16 kHz: what the answering station says.
bool WriteTone(const std::string& path) {
    constexpr int kRate = 16000;
    WaveFile file;
    if (file.Create(path.c_str(), WaveFile::FormatPCM, kRate) != 0)
        return false;
    const std::vector<short> samples = tone::Make(425, 7336, kRate, 60 * kRate);
    const bool written = file.Write(samples.data(), static_cast<int>(samples.size())) ==
                         static_cast<int>(samples.size());
    return file.Close() == 0 && written;
}

// The stop signals' handler writes one byte into this pipe. Handlers, unlike
// a blocked signal mask, do not pass on to slapd, which must stop on SIGTERM.
int stopPipe[2] = {-1, -1};

void OnStop(int) {
    const int saved = errno;
    const char byte = 's';
    if (write(stopPipe[1], &byte, 1) < 0) {
    }
    errno = saved;
}

bool CatchStops() {
    if (pipe2(stopPipe, O_CLOEXEC) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(s, &action, nullptr) != 0)
            return false;
    return true;
}

void WaitForStop() {
    char byte;
    while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    global_argc = argc;
    global_argv = argv;
    Options options;
    const std::string wrong = Parse(argc, argv, &options);
    if (!wrong.empty())
        return Usage(wrong);
    if (!CatchStops())
        return Usage("cannot catch the stop signals");
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);

    DemoCompany company;
    std::string why;
    if (!company.Load(options.company, &why) || !company.WriteFiles(options.folder, &why))
        return Usage(why);
    if (!WriteTone(options.folder + "/tone.wav"))
        return Usage("cannot write " + options.folder + "/tone.wav");

    os_startup(nullptr, 0, nullptr);
    H323Init("Zentravox Tyxora demo PBX", "1.0", 0);
    in_addr address{};
    inet_pton(AF_INET, options.address.c_str(), &address);
    const unsigned long host = ntohl(address.s_addr);
    AsyncSocket::SetPrimaryAddress(host);
    static TriggerThread socketThread;
    socketThread.Run([] { AsyncSocket::Init(); });

    auto directory = std::make_unique<SlapdServer>(company.Ldif(), PbxDirectory::Schema() + FileText(options.schema),
                                                   true);
    if (!directory->Running())
        return Usage("slapd did not start: " + directory->Failure());

    TriggerThread gkThread;
    DemoGatekeeper* gatekeeper = nullptr;
    const std::wstring id(options.name.begin(), options.name.end());
    unsigned short rasPort = 0;
    gkThread.Run([&] {
        gatekeeper = new DemoGatekeeper(id.c_str(), host, options.rasPort, company.Passwords(), options.open);
        rasPort = gatekeeper->LocalPort();
    });
    if (rasPort == 0 || (options.rasPort != 0 && rasPort != options.rasPort)) {
        gkThread.Run([&] { delete gatekeeper; });
        return Usage("the gatekeeper side cannot listen on RAS port " + std::to_string(options.rasPort));
    }

    std::vector<BlfFeed::Item> items;
    for (const DemoCompany::User& user : company.Users())
        items.push_back({user.guid, user.name, user.number});
    BlfFeed feed(options.name, items,
                 [gatekeeper](unsigned* changes) {
                     *changes = gatekeeper->Changes();
                     return gatekeeper->Busy();
                 });
    if (!feed.Start(options.address, options.blfPort, &why)) {
        gkThread.Run([&] { delete gatekeeper; });
        return Usage(why);
    }

    {
        std::ofstream env(options.folder + "/pbx.env");
        env << "PBX_ADDRESS=" << options.address << "\nLDAP_PORT=" << directory->Port() << "\nRAS_PORT=" << rasPort
            << "\nBLF_PORT=" << feed.Port() << "\n";
    }
    std::printf("demo-pbx: directory on %s:%u, call server \"%s\" on %s:%u, busy-lamp feed on %s:%u\n",
                "127.0.0.1", directory->Port(), options.name.c_str(), options.address.c_str(), rasPort,
                options.address.c_str(), feed.Port());
    std::printf("demo-pbx: ready\n");
    std::fflush(stdout);

    WaitForStop();
    std::printf("demo-pbx: stopping\n");
    std::fflush(stdout);
    feed.Stop();
    gkThread.Run([&] {
        delete gatekeeper;
        Registration::Flush();
    });
    directory.reset();
    os_shutdown();
    return 0;
}
