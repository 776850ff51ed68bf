// Start-up auto-configuration: the configuration server answers the
// station's serial with lines of command-line options. Only options that
// name servers and switch features are taken from it; log files, core dumps
// and credentials stay the local administrator's, and the log shows no
// argument of an option it refuses.

#include "app/call/Controller.h"
#include "app/call/PCConsole.h"
#include "app/call/PhoneAppServices.h"
#include "common/CommandLine.h"
#include "kernel/OSBuf.h"
#include "network/AsyncSocket.h"
#include "network/Socket.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Handed to RecWait for each block, so it limits one wait and not the whole exchange.
constexpr int kReadWaitMs = 10000;
constexpr int kMaxLine = 8000;
// Kept above kMaxLine, so the longest line AutoConfig passes on, 8000 bytes, stays below it.
constexpr int kFieldBuffer = 8192;
constexpr int kMaxFields = 1000;
constexpr const char* kMasked = "****";

// One row of the option table. The arguments count tells ApplyConfigLine how many following fields
// belong to the option; it matters for refused options too, since their arguments must be stepped
// over and masked, not looked up as options themselves.
struct ConfigOption {
    const char* name;
    int arguments;
    bool exact;      // compared with case
    bool allowed;    // applied from the configuration server
    bool codeAfterComma = false;  // "host[:port],code": the code is a secret
};

// The phone application's options. Refused: log files and log output, core
// dumps, and every option that carries a user, a password or a login code.
const ConfigOption kOptions[] = {
    {"-gk", 1, false, true},
    {"-gatekeeper", 1, false, true},
    {"-callserver", 1, false, true},
    {"-gktime", 1, true, true},
    {"-private", 0, false, true},
    {"-vlan", 2, false, true},
    {"-nat", 1, false, true},
    {"-whoami", 1, false, true},
    {"-proxy", 1, false, true},
    {"-pots", 1, false, true, true},
    {"-tyx", 1, false, true, true},
    {"-partner", 1, false, true, true},
    {"-phone", 1, false, true, true},
    {"-rtp", 0, false, true},
    {"-blf", 0, false, true},
    {"-noweb", 0, false, true},
    {"-noflash", 0, false, true},
    {"-nosound", 0, true, true},
    {"-sip", 0, true, true},
    {"-usesip", 0, true, true},
    {"-sipport", 1, true, true},
    {"-debug-socket", 0, false, true},
    {"-debug-media", 0, false, true},
    {"-debug-ras", 0, false, true},
    {"-debug-h323", 0, false, true},
    {"-debug-h225", 0, false, true},
    {"-debug-h245", 0, false, true},
    {"-debug-h450", 0, false, true},
    {"-hotdeskuser", 1, false, false},
    {"-hotdeskcode", 1, false, false},
    {"-hotdeskpartnercode", 1, false, false},
    {"-user", 1, false, false},
    {"-password", 1, false, false},
    {"-audiopartner", 1, true, false},
    {"-securepartner", 1, false, false},
    {"-log", 0, false, false},
    {"-logcp", 0, false, false},
    {"-logname", 1, false, false},
    {"-console", 0, false, false},
    {"-trace", 0, false, false},
    {"-nocore", 0, false, false},
};

// Takes the first row that matches, or null when there is none. The exact flag decides the
// comparison: "-GK" finds "-gk", but "-SIP" does not find "-sip". The result points into the
// static table.
const ConfigOption* FindOption(const char* field) {
    for (const ConfigOption& option : kOptions) {
        if (option.exact ? std::strcmp(field, option.name) == 0 : strcasecmp(field, option.name) == 0)
            return &option;
    }
    return nullptr;
}

// The argument as the log may show it.
std::string Shown(const ConfigOption& option, const char* argument) {
    if (!option.allowed)
        return kMasked;
    // Everything up to and including the first comma stays readable: "pbx:5000,1234" is shown as
    // "pbx:5000,****". An argument without a comma carries no code and is shown whole.
    if (option.codeAfterComma) {
        if (const char* comma = std::strchr(argument, ','))
            return std::string(argument, static_cast<size_t>(comma - argument + 1)) + kMasked;
    }
    return argument;
}

// A console for the duration when the program has none yet.
class TemporaryConsole {
public:
    // Installs a console only when the global one is null, and remembers it in own_; otherwise
    // own_ stays null and the destructor changes nothing.
    TemporaryConsole() {
        if (Console == nullptr) {
            own_ = new PCConsole(nullptr);
            Console = own_;
        }
    }
    ~TemporaryConsole() {
        // The global pointer is cleared only while it still names this object, so a console
        // installed in the meantime stays in place.
        if (own_ != nullptr && Console == own_)
            Console = nullptr;
        delete own_;
    }
    // A copy would delete the same console a second time.
    TemporaryConsole(const TemporaryConsole&) = delete;
    TemporaryConsole& operator=(const TemporaryConsole&) = delete;

private:
    PCConsole* own_ = nullptr;
};

}  // namespace

// Sorts the fields of one line into two results: taken, the argument vector for the phone
// application, and shown, the masked text for the log. The line must be writable and begin with
// the seven characters "CONFIG=", which AutoConfig checks before the call.
void Controller::ApplyConfigLine(char* line, int length) {
    line[6] = ' ';  // "CONFIG=" becomes the program-name field "CONFIG"
    CommandLine fields(kFieldBuffer, kMaxFields);
    fields.separator = ' ';
    if (!fields.Parse(line, length))
        return;
    // Holds pointers taken from fields.argv, not copies, so fields has to live until HandleArgs
    // returns.
    std::vector<char*> taken{fields.argv[0]};
    std::string shown = "CONFIG";
    for (int i = 1; i < fields.argc; ++i) {
        char* field = fields.argv[i];
        if (*field == 0)
            continue;
        const ConfigOption* option = FindOption(field);
        // The log gets the field's position and not its text, because an unknown field could be a
        // stray password. Only this field is dropped; the loop goes on with the next one.
        if (option == nullptr) {
            os_print("AUTO CONFIGURATION REFUSED FIELD %d: not an option it may set", i);
            shown += std::string(" ") + kMasked;
            continue;
        }
        // For "CONFIG -rtp -vlan 5" argc is 4 and "-vlan" stands at 2; 2 + 2 reaches 4, so the
        // loop ends before reading past the fields. The "-rtp" already taken is still applied
        // below.
        if (i + option->arguments >= fields.argc) {
            os_print("AUTO CONFIGURATION: %s without its argument ends the line", option->name);
            break;
        }
        shown += std::string(" ") + field;
        if (option->allowed)
            taken.push_back(field);
        else
            os_print("AUTO CONFIGURATION REFUSED OPTION %s", option->name);
        // Advances the outer loop's i, so the arguments are consumed whether the option is allowed
        // or refused.
        for (int a = 0; a < option->arguments; ++a) {
            char* argument = fields.argv[++i];
            shown += " " + Shown(*option, argument);
            if (option->allowed)
                taken.push_back(argument);
        }
    }
    os_print("AUTO CONFIGURATION: %s", shown.c_str());
    // The first element is the program name, so a size of 1 means that no option was accepted.
    if (taken.size() > 1 && theApp != nullptr) {
        // The vector ends with a null pointer, as main's argv does, and the count passed on leaves
        // it out.
        taken.push_back(nullptr);
        theApp->HandleArgs(static_cast<int>(taken.size()) - 1, taken.data());
    }
}

// Sends one request, then cuts the received blocks into lines and acts on each line as soon as it
// is complete. It runs on the caller's thread and waits there for the server.
void Controller::AutoConfig() {
    // Declared before the socket and therefore destroyed after it, on every return path.
    TemporaryConsole console;
    os_print("AUTO CONFIGURATION STARTED\n");
    Socket socket(Socket::TCP, configServer, configPort);
    if (socket.state != Socket::kConnected) {
        os_print("AUTO CONFIGURATION SERVER NOT FOUND\n");
        return;
    }
    // When the lookup fails, phone_serial keeps its earlier value and the request carries that.
    unsigned char mac[6] = {};
    if (theApp != nullptr && AsyncSocket::LookupInterfaceMac(mac))
        theApp->phone_serial.Format("%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    UString request;
    request.Format("REQUEST_CONFIG,%s\n", theApp != nullptr ? static_cast<char*>(theApp->phone_serial) : "");
    if (socket.DataIndication(OSBuf::Alloc(request)) != 0)
        return;

    // Both variables live outside the read loop, so a line split over two blocks is put together
    // again.
    std::string line;
    bool overlong = false;
    bool finished = false;
    while (!finished) {
        OSBuf* block = socket.RecWait(kReadWaitMs);
        if (block == nullptr)
            break;
        for (int i = 0; i < block->length; ++i) {
            const char c = static_cast<char>(block->data[i]);
            // A zero byte, a line feed and a carriage return each end a line. For "\r\n" the
            // second one finds an empty line, which is ignored.
            if (c != 0 && c != '\n' && c != '\r') {
                // The 8001st character sets overlong, and the whole line is then dropped at its
                // end; a cut-off line could otherwise apply half an argument.
                if (line.size() < static_cast<size_t>(kMaxLine))
                    line += c;
                else
                    overlong = true;
                continue;
            }
            if (overlong) {
                os_print("AUTO CONFIGURATION: line longer than %d bytes dropped", kMaxLine);
            } else if (!line.empty()) {
                if (strncasecmp(line.c_str(), "CONFIG=", 7) == 0) {
                    ApplyConfigLine(&line[0], static_cast<int>(line.size()));
                } else if (strcasecmp(line.c_str(), "END OF FILE") == 0) {
                    os_print("AUTO CONFIGURATION: %s\n", line.c_str());
                    // Ends the outer loop only: the rest of this block is still worked through
                    // before it is freed.
                    finished = true;
                } else {
                    os_print("AUTO CONFIGURATION: %s\n", line.c_str());
                    os_print("AUTO CONFIGURATION BAD RESPONSE\n");
                }
            }
            line.clear();
            overlong = false;
        }
        block->Free();
    }
    socket.Close();
}
