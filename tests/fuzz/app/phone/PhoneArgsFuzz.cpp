// Feeds outside text to the phone application's command line: the input is
// split at zero bytes into arguments. Options that redirect the log, change
// the process's limits or read a secret from a file or the credential store
// are left out (they act on the machine, not on the parse). Whatever comes,
// the walk stays within the arguments, and the partner host never keeps a
// port or a code in it.

#include "app/phone/CPhoneApp.h"
#include "kernel/KernelCfg.h"
#include "platform/RootPath.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

bool LeftOut(const std::string& argument) {
    for (const char* option : {"-log", "-logcp", "-logname", "-nocore", "-debug-sip-messages"}) {
        if (strcasecmp(argument.c_str(), option) == 0)
            return true;
    }
    return argument.compare(0, 5, "file:") == 0 || argument.compare(0, 8, "keyring:") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        // The application's message queue takes the kernel's trigger lock.
        os_startup(nullptr, 0, nullptr);
        DiscardingConsole::Install();
        // No marker file is found under an empty folder of the run's own.
        static char root[] = "/tmp/tyxora-args-fuzz-XXXXXX";
        if (mkdtemp(root) != nullptr)
            platform::SetRootDirectory(root);
        return true;
    }();
    (void)once;
    std::vector<std::string> arguments{"tyxora"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            current += static_cast<char>(data[i]);
            continue;
        }
        if (!LeftOut(current))
            arguments.push_back(current);
        current.clear();
    }
    if (!current.empty() && !LeftOut(current))
        arguments.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    CPhoneApp app;
    app.HandleArgs(static_cast<int>(arguments.size()), argv.data());
    const char* host = app.partner_host;
    FuzzRequire(std::strchr(host, ',') == nullptr && std::strchr(host, ':') == nullptr, host);
    FuzzRequire(argv.back() == nullptr, "the walk stayed within the arguments");
    IndirectPartner = false;
    global_audioPartner = false;
    global_securePartner = false;
    return 0;
}
