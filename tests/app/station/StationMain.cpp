// The headless test station: the call core of the program (kernel, the
// call-control thread with its call records, the H.323 stack, the call
// listener and the gatekeeper client) with the test station's phone
// application where the window would be, a clocked audio backend without
// sound hardware, a WAV file as the microphone and one as the speaker's
// recording, an event log on standard output and a control socket.
//
//   tyx_station --address 127.0.0.2 --control 7000 --gatekeeper 127.0.0.1:1719
//               --alias 201 --name Alice --folder DIR
//               [--microphone tone.wav] [--speaker heard.wav] [--no-g722]
//               [--call-port 1720] [--partner-code CODE] [--auto-answer]
//               [--no-partner-listener]
//               [--sip REGISTRAR:PORT [--sip-port 5060] [--sip-password PW|file:PATH]]
//               [--registrar-account USER:PASSWORD ...]
//   tyx_station --address 127.0.0.4 --control 7000 --partner 127.0.0.2:5001
//               --partner-code CODE --alias 203 --name Carol --folder DIR
//
// It registers with the gatekeeper as soon as it runs ("EVENT registered"
// once the gatekeeper confirms), or with --sip at that SIP registrar, with
// the alias as user, and then places and takes its calls over SIP, prints "EVENT control <port>" once its
// control socket listens, and ends on the control command "quit". Other
// stations may follow it over partner links when it is given the code
// they must present. With --partner it is instead the partner of the
// station at that address: it has no signalling of its own, logs in there
// with the code ("EVENT registered" once that station has answered) and
// shows and drives that station's calls. Given registrar accounts, it uses
// SIP on the SIP port and serves the phones of those accounts as their
// registrar ("EVENT sip registered USER" once one proved its password).

#include "app/InitSystem.h"
#include "app/call/CallRecordTask.h"
#include "app/call/GlobalCallMsg.h"
#include "app/call/PCConsole.h"
#include "app/call/PhoneAppServices.h"
#include "common/DottedIPv4.h"
#include "kernel/KernelCfg.h"
#include "h323/Ras.h"
#include "h323/RasMessage.h"
#include "kernel/OSBuf.h"
#include "media/SourceDevice.h"
#include "media/WaveFolder.h"
#include "network/AsyncSocket.h"
#include "tests/app/station/HeadlessSignalling.h"
#include "tests/app/station/PacedAudioBackend.h"
#include "tests/app/station/StationControl.h"
#include "tests/app/station/StationPhoneApp.h"
#include "tests/app/station/StationRegistrar.h"
#include "tests/app/station/StationSpeaker.h"
#include "tests/support/TriggerThread.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

int global_argc = 0;
char** global_argv = nullptr;

namespace {

struct Options {
    uint32_t address = 0;
    unsigned short control = 0;
    uint32_t gatekeeper = 0x7F000001;
    unsigned short gatekeeperPort = 1719;
    std::string alias;
    std::string name;
    std::string folder;
    std::string microphone;
    std::string speaker;
    bool offerG722 = true;
    // Its incoming calls answer remote hold and retrieve, as the PBX does.
    bool servesRemoteHold = false;
    // Answers every call that rings at once.
    bool autoAnswer = false;
    // Beside a program on the same machine, whose partner port it would
    // take: no partner-link listener.
    bool partnerListener = true;
    unsigned short callPort = 0;
    // As the partner of another station: where that station listens.
    uint32_t partner = 0;
    unsigned short partnerPort = 5001;
    std::string partnerCode;
    // SIP in place of H.323: the registrar, the station's SIP port and the
    // user's password.
    uint32_t sipRegistrar = 0;
    unsigned short sipRegistrarPort = 5060;
    unsigned short sipPort = 5060;
    std::string sipPassword;
    // Phones it serves as their registrar.
    StationRegistrar registrar;
};

int Usage(const char* why) {
    std::fprintf(stderr,
                 "tyx_station: %s\nusage: tyx_station --address A --control PORT --alias NUMBER --name NAME "
                 "--folder DIR [--gatekeeper A:PORT] [--microphone F.wav] [--speaker F.wav] [--no-g722] "
                 "[--call-port PORT] [--serve-remote-hold] [--auto-answer] [--no-partner-listener] [--partner A:PORT] [--partner-code CODE] "
                 "[--sip A:PORT [--sip-port PORT] [--sip-password PW|file:PATH]] [--registrar-account USER:PASSWORD ...]\n",
                 why);
    return 2;
}

bool ReadPort(const char* text, unsigned short* port) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != 0 || value == 0 || value > 65535)
        return false;
    *port = static_cast<unsigned short>(value);
    return true;
}

bool ReadAddressAndPort(const std::string& text, uint32_t* address, unsigned short* port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return ReadDottedIPv4(text.c_str(), address);
    return ReadDottedIPv4(text.substr(0, colon).c_str(), address) && ReadPort(text.c_str() + colon + 1, port);
}

std::string Dotted(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return text;
}

bool ReadFirstLine(const std::string& path, std::string* line) {
    std::ifstream file(path);
    return static_cast<bool>(std::getline(file, *line)) && !line->empty();
}

// Empty when the options are whole, else what is wrong.
std::string Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--no-g722") {
            o->offerG722 = false;
            continue;
        }
        if (option == "--serve-remote-hold") {
            o->servesRemoteHold = true;
            continue;
        }
        if (option == "--auto-answer") {
            o->autoAnswer = true;
            continue;
        }
        if (option == "--no-partner-listener") {
            o->partnerListener = false;
            continue;
        }
        if (i + 1 >= argc)
            return option + " needs a value";
        std::string value = argv[++i];
        if (option == "--address") {
            if (!ReadDottedIPv4(value.c_str(), &o->address))
                return "--address takes an IPv4 address";
        } else if (option == "--control") {
            if (!ReadPort(value.c_str(), &o->control))
                return "--control takes a port";
        } else if (option == "--gatekeeper") {
            if (!ReadAddressAndPort(value, &o->gatekeeper, &o->gatekeeperPort))
                return "--gatekeeper takes an address and a port";
        } else if (option == "--call-port") {
            if (!ReadPort(value.c_str(), &o->callPort))
                return "--call-port takes a port";
        } else if (option == "--partner") {
            if (!ReadAddressAndPort(value, &o->partner, &o->partnerPort))
                return "--partner takes an address and a port";
        } else if (option == "--sip") {
            if (!ReadAddressAndPort(value, &o->sipRegistrar, &o->sipRegistrarPort))
                return "--sip takes a registrar address and port";
        } else if (option == "--sip-port") {
            if (!ReadPort(value.c_str(), &o->sipPort))
                return "--sip-port takes a port";
        } else if (option == "--sip-password") {
            // "file:PATH": the first line of that file, kept off the
            // process list.
            if (value.rfind("file:", 0) == 0 && !ReadFirstLine(value.substr(5), &o->sipPassword))
                return "cannot read the --sip-password file";
            if (value.rfind("file:", 0) != 0)
                o->sipPassword = value;
        } else if (option == "--partner-code") {
            o->partnerCode = value;
        } else if (option == "--registrar-account") {
            const size_t colon = value.find(':');
            if (colon == std::string::npos || colon == 0)
                return "--registrar-account takes USER:PASSWORD";
            o->registrar.Add(value.substr(0, colon), value.substr(colon + 1));
        } else if (option == "--alias") {
            o->alias = value;
        } else if (option == "--name") {
            o->name = value;
        } else if (option == "--folder") {
            o->folder = value;
        } else if (option == "--microphone") {
            o->microphone = value;
        } else if (option == "--speaker") {
            o->speaker = value;
        } else {
            return "unknown option " + option;
        }
    }
    if (o->address == 0 || o->control == 0 || o->alias.empty() || o->name.empty() || o->folder.empty())
        return "--address, --control, --alias, --name and --folder are needed";
    return {};
}

// The RAS messages the station sends and receives, as event lines.
void LogRas(int direction, OSBuf* buf) {
    RasMessage* message = RasMessage::Alloc();
    OSBuf* copy = OSBuf::TryAlloc(buf->length);
    if (copy != nullptr) {
        copy->PushData(buf->data, buf->length);
        if (message->NetToSys(copy) >= 0)
            StationEvent("ras %s %s", direction == 0 ? "received" : "sent", RasMessage::Name(message->Choice()));
        copy->Free();
    }
    message->Free();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    global_argc = argc;
    global_argv = argv;
    Options options;
    std::string wrong = Parse(argc, argv, &options);
    if (!wrong.empty())
        return Usage(wrong.c_str());

    static PacedAudioBackend backend;
    platform::SetAudio(&backend);
    InitSystem();
    static PCConsole console(nullptr);
    logging = true;
    Console = &console;
    WaveFolder::SetFolder(options.folder);
    Ras::Log = LogRas;

    AsyncSocket::SetPrimaryAddress(options.address);
    // The socket layer's triggers stay on this thread until the end.
    static TriggerThread socketThread;
    socketThread.Run([] { AsyncSocket::Init(); });

    std::string recording;
    if (!options.speaker.empty() && !WaveFolder::Resolve(options.speaker.c_str(), &recording))
        return Usage("--speaker names a file of the folder");
    SourceDevice microphone;
    StationSpeaker speaker(recording);
    if (!options.microphone.empty())
        microphone.StartWav(options.microphone.c_str());

    StationPhoneApp app;
    app.gatekeeperAddress.Set(options.gatekeeper, options.gatekeeperPort);
    app.alias.assign(options.alias.begin(), options.alias.end());
    app.user_name = UString(options.name.c_str());
    app.extension = UString(options.alias.c_str());
    app.hardware_id = UString(("station-" + options.alias).c_str());
    app.autoAnswer = options.autoAnswer;
    app.microphone = &microphone;
    if (options.sipRegistrar != 0 || !options.registrar.Empty()) {
        app.use_sip = true;
        app.sip_port = options.sipPort;
        // Serving phones alone, it registers nowhere itself.
        if (options.sipRegistrar != 0)
            app.sipRegistrar = Dotted(options.sipRegistrar);
        app.sipRegistrarPort = options.sipRegistrarPort;
        app.sipPassword = options.sipPassword;
        // The station's own address is there from the start.
        app.sipInterfaceWait = 0;
    }
    app.speaker = &speaker;
    if (options.partner != 0) {
        IndirectPartner = true;
        app.partner_host = Dotted(options.partner).c_str();
        app.partner_port = options.partnerPort;
        app.partner_code = options.partnerCode.c_str();
    } else {
        // The call server in use, which the stations that follow this one
        // are told; and the code they must present.
        app.server_address = Dotted(options.gatekeeper).c_str();
        app.phone_partner_code = options.partnerCode.c_str();
    }
    theApp = &app;

    auto signalling = std::make_unique<HeadlessSignalling>(options.callPort, options.servesRemoteHold);
    signalling->SetPartnerListener(options.partnerListener);
    if (!options.registrar.Empty())
        signalling->ServeRegistrar(&options.registrar);
    auto task = std::make_unique<CallRecordTask>(&app, std::move(signalling));
    app.WaitForStart();
    CallRecordTask::AddMsg(new GlobalCallMsg(GlobalCallMsg::Login));

    int status = 0;
    {
        StationControl control(options.address, options.control, &speaker, &microphone);
        control.offerG722 = options.offerG722;
        if (control.Listening()) {
            StationEvent("control %u", options.control);
            control.WaitForQuit();
        } else {
            StationEvent("control socket failed on port %u", options.control);
            status = 1;
        }
    }
    task.reset();
    theApp = nullptr;
    // The threads end before the devices and the application above go.
    os_shutdown();
    return status;
}
