// The phone application's command line, where its log goes, its trace line
// and the secrets its options carry, with the directory's port, guest
// password and bind names.

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/call/PCConsole.h"
#include "app/phone/CPhoneApp.h"
#include "h323/H245Session.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Session.h"
#include "h323/H450Service.h"
#include "h323/Ras.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPSettings.h"
#include "network/AsyncSocket.h"
#include "platform/CredentialStore.h"
#include "platform/RootPath.h"
#include "rtp/MediaInterface.h"
#include "sip/sipcall/SIP.h"
#include "sip/siptransaction/SIPProxyServer.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The log and marker paths pass through platform::RootPath before they are opened. The error
// messages use the constant or a bare file name instead.
constexpr char kLogDevice[] = "/dev/emlog0";
constexpr char kLogFile[] = "/logs/TYX.log";
constexpr char kMarkerFile[] = "/logs/TYXLOGGINGON.txt";
// The longest secret a file or the credential store may hold.
constexpr size_t kMaxSecret = 256;

// Written before the console exists: straight to standard output.
void Say(const char* fmt, ...) OS_PRINTF(1, 2);
// The flush empties the stdio buffer after each message, so nothing is left waiting when Log,
// LogCopy or LogName redirects standard output afterwards.
void Say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::fflush(stdout);
}

bool Same(const char* a, const char* b, bool exact) { return exact ? std::strcmp(a, b) == 0 : strcasecmp(a, b) == 0; }

// The decimal number of text when it begins with a digit and fits a port.
bool ReadPort(const char* text, unsigned short* port) {
    // strtoul by itself would accept leading blanks and a sign. Testing the first character
    // rejects those and also the empty string.
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoul reports overflow through errno and doesn't clear it on success, so a stale value
    // would make a good number look bad.
    errno = 0;
    // Parsing ends at the first character that is not a digit, so "1720,77" gives 1720, which
    // Partner relies on. 65536 is refused and leaves *port as it was.
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || value > 65535)
        return false;
    *port = static_cast<unsigned short>(value);
    return true;
}

// Text without a number gives 0. With a 64-bit unsigned long, a number past 32 bits also gives 0:
// "4294967295" is kept, "4294967296" becomes 0.
uint32_t Decimal(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return value > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(value);
}

// host[:port]: host is the text before the first ":" (all of it without
// one); the port changes only when digits follow the colon.
void SplitHostPort(const char* text, UString& host, unsigned short* port) {
    // "pbx:1720" gives host "pbx" and port 1720. "pbx", "pbx:" and "pbx:x" give the same host and
    // leave *port alone, so a caller must store its default there first.
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        host = text;
        return;
    }
    std::string before(text, static_cast<size_t>(colon - text));
    host = before.c_str();
    ReadPort(colon + 1, port);
}

// The argument no longer shows a secret from offset on, in this process's
// command line either.
void Overwrite(char* argument, size_t from) {
    // The zeros also end the string at the given offset: text before it stays readable, and offset
    // 0 leaves an empty argument. Callers must copy what they need from the argument before
    // calling this.
    const size_t length = std::strlen(argument);
    if (from < length)
        std::memset(argument + from, 0, length - from);
}

// "/logs/TYX_HHMM.log" for the local time of now.
std::string DatedLogName(time_t now) {
    tm local{};
    localtime_r(&now, &local);
    char name[64];
    // At 09:05 the name is "/logs/TYX_0905.log". The day is not part of it, so the same minute of
    // another day gives the same name.
    std::snprintf(name, sizeof name, "/logs/TYX_%02u%02u.log", static_cast<unsigned>(local.tm_hour),
                  static_cast<unsigned>(local.tm_min));
    return platform::RootPath(name);
}

bool CopyDevice(int from, int to) {
    char block[4096];
    for (;;) {
        const ssize_t n = read(from, block, sizeof block);
        // Zero means the end of the data. Log opens the device with O_NONBLOCK, so a negative
        // result is also what comes back once nothing more is waiting. Both count as a finished
        // copy.
        if (n <= 0)
            return true;
        if (write(to, block, static_cast<size_t>(n)) != n)
            return false;
    }
}

// The first line of a secret file, which must be a plain file of the
// running user that nobody else may read or write.
bool ReadSecretFile(const char* path, UString& secret, std::string& why) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from hanging on a FIFO. The tests below use this descriptor, so they apply to the very
    // file that is read, even if the path is changed meanwhile.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    // why doubles as the verdict: each failed test fills it, and the last branch clears whatever
    // the caller had left in it. After a failed fstat, st holds nothing usable, so ok is tested
    // before the mode.
    if (!ok || !S_ISREG(st.st_mode))
        why = std::string(path) + " is not a plain file";
    else if (st.st_uid != geteuid())
        why = std::string(path) + " belongs to another user";
    else if ((st.st_mode & 077) != 0)
        why = std::string(path) + " may be read or written by others (mode must be 0600 or 0400)";
    else
        why.clear();
    std::string text;
    if (why.empty()) {
        // One byte more than the limit tells the cases apart: a 256-byte secret with its line end
        // fits exactly in 257 bytes, while 257 bytes without a line end prove that the line is too
        // long.
        char block[kMaxSecret + 1];
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0)
            why = std::string("cannot read ") + path + ": " + std::strerror(errno);
        else
            text.assign(block, static_cast<size_t>(n));
    }
    close(fd);
    if (!why.empty())
        return false;
    // Either character ends the line, so files with CR LF endings work too. An empty file or an
    // empty first line yields an empty secret and counts as success.
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.resize(end);
    else if (text.size() > kMaxSecret) {
        why = std::string(path) + " holds no line of at most 256 bytes";
        return false;
    }
    secret = text.c_str();
    std::fill(text.begin(), text.end(), '\0');
    return true;
}

// The mapping of plain bind names to directory entry names, one a line:
// the name, white space, the entry's name to the end of the line. Blank
// lines and lines that begin with "#" are skipped; a line without an entry
// name is reported and skipped. The file holds names only, no passwords.
bool ReadBindNames(const char* path, std::map<std::string, std::string>& into, std::string& why) {
    constexpr size_t kMaxLine = 1024;
    constexpr size_t kMaxNames = 10000;
    std::ifstream file(path);
    if (!file) {
        why = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        // Blank and comment lines are counted too, so the number in the message matches what an
        // editor shows.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        const size_t nameEnd = line.find_first_of(" \t", start);
        // For "  desk cn=Desk One,o=x" start is 2, nameEnd is 6 and dnStart is 7, and the entry
        // name may contain blanks. A line with a bare name leaves dnStart at npos, which the next
        // test catches.
        const size_t dnStart = nameEnd == std::string::npos ? nameEnd : line.find_first_not_of(" \t", nameEnd);
        if (line.size() > kMaxLine || dnStart == std::string::npos) {
            Say("%s line %d: no \"name entry\" pair; skipped\n", path, number);
            continue;
        }
        // The test comes before the insertion, so once 10000 names are held, the next valid line
        // fails the whole read, even if it repeats a name already present.
        if (into.size() >= kMaxNames) {
            why = std::string(path) + " holds more than 10000 names";
            return false;
        }
        // This can't be npos, since dnStart has already found a character that is not blank. When
        // a name occurs twice, the later line replaces the earlier entry.
        size_t dnEnd = line.find_last_not_of(" \t");
        into[line.substr(start, nameEnd - start)] = line.substr(dnStart, dnEnd + 1 - dnStart);
    }
    return true;
}

}  // namespace

// ---- secrets -------------------------------------------------------------------------

std::string CPhoneApp::Masked(const char* secret) {
    // There is one star per byte, so the length of the secret stays visible. Null gives an empty
    // string.
    return std::string(secret != nullptr ? std::strlen(secret) : 0, '*');
}

// The prefix selects the source and must be in lower case. "file:" reads a file, "keyring:" asks
// the credential store, and anything else is the secret itself. "text:" is for a secret that
// begins like a prefix: "text:file:1" yields "file:1". Null is treated as an empty secret.
bool CPhoneApp::ReadSecret(const char* value, UString& secret, std::string& why) {
    if (value == nullptr)
        value = "";
    if (std::strncmp(value, "file:", 5) == 0)
        return ReadSecretFile(value + 5, secret, why);
    if (std::strncmp(value, "keyring:", 8) == 0) {
        std::string text;
        if (!platform::LookupSecret(value + 8, &text, &why))
            return false;
        secret = text.c_str();
        std::fill(text.begin(), text.end(), '\0');
        return true;
    }
    secret = std::strncmp(value, "text:", 5) == 0 ? value + 5 : value;
    return true;
}

// ---- the command line ------------------------------------------------------------------

namespace {

// What the walk does with one option; its argument, when it takes one, is
// consumed whatever it looks like.
enum class Step { Next, Stop };

// State of one pass over the arguments. index stands on the last argument consumed, and the loop
// in HandleArgs adds one to reach the next option; it starts at 1 to skip the program name. The
// handlers write straight into app, so what they set before a stop stays set.
struct ArgWalk {
    CPhoneApp& app;
    int argc;
    char** argv;
    int index = 1;

    // The next argument, or null (and the walk stops) when it is missing.
    char* Take() { return index + 1 < argc ? argv[++index] : nullptr; }
    bool Secret(const char* option, const char* value, UString& into);
    Step Gatekeeper(char* value);
    Step Partner(char* value);
    Step AudioPartner(char* value, bool secure);
    Step DirectoryPort(const char* value);
    Step BindNames(const char* value);
    Step GuestPassword(char* value);
    Step Log();
    Step LogCopy();
    Step LogName(const char* name);
};

// The message gives the option and the reason but does not print the value. A false result is
// turned into Step::Stop by the callers.
bool ArgWalk::Secret(const char* option, const char* value, UString& into) {
    std::string why;
    if (CPhoneApp::ReadSecret(value, into, why))
        return true;
    Say("Failed to read the value of %s: %s\n", option, why.c_str());
    return false;
}

Step ArgWalk::Gatekeeper(char* value) {
    UString host;
    // The default is restored each time, so a later option without a port does not inherit an
    // earlier one's. "-gk a:1800 -gk b" leaves two entries in servers, a with 1800 and b with the
    // default, while gk_host and gk_port describe b.
    app.gk_port = CPhoneApp::kGatekeeperPort;
    SplitHostPort(value, host, &app.gk_port);
    app.gk_host = host;
    app.servers.emplace_back(static_cast<const char*>(host), app.gk_port);
    return Step::Next;
}

// host[:port][,code]. The host also ends at a ",", so that a code given
// without a port never becomes part of the host name (which is traced).
Step ArgWalk::Partner(char* value) {
    // For "pbx:1720,77" the host is "pbx", the port 1720 and the code "77". For "pbx,77"
    // partner_port keeps its earlier value.
    const size_t hostEnd = std::strcspn(value, ":,");
    const std::string host(value, hostEnd);
    const char* rest = value + hostEnd;
    const char* comma = nullptr;
    if (*rest == ':') {
        const char* digits = rest + 1;
        if (ReadPort(digits, &app.partner_port)) {
            // ReadPort does not report where the number ended, so the digits are walked again to
            // find the comma. Blanks before the comma are allowed, as in "pbx:1720 ,77".
            const char* after = digits;
            while (*after >= '0' && *after <= '9')
                ++after;
            while (*after == ' ')
                ++after;
            if (*after == ',')
                comma = after;
        }
    } else if (*rest == ',') {
        comma = rest;
    }
    app.partner_host = host.c_str();
    IndirectPartner = true;
    if (comma == nullptr)
        return Step::Next;
    // The code is read out of the very buffer that is cleared next, so the order matters. Clearing
    // happens after a failed read as well, and leaves "pbx:1720" in the argument.
    const bool read = Secret("the partner option", comma + 1, app.partner_code);
    Overwrite(value, static_cast<size_t>(comma - value));
    return read ? Step::Next : Step::Stop;
}

// host:port,code,user,password,secure
Step ArgWalk::AudioPartner(char* value, bool secure) {
    global_audioPartner = true;
    // This is the default given by the option's name. A fifth field overrides it either way: "0"
    // turns it off even for -securepartner, and a nonzero number turns it on for -audiopartner.
    global_securePartner = secure;
    app.audio_partner = true;
    std::vector<std::string> fields;
    // Empty fields are kept so that positions hold: "pbx:5000,,desk,pw,1" has five fields, the
    // second being an empty code. Even an empty value gives one field, so fields[0] exists below.
    for (const char* p = value;;) {
        const char* comma = std::strchr(p, ',');
        fields.emplace_back(p, comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p));
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    UString host;
    unsigned short port = 0;
    SplitHostPort(fields[0].c_str(), host, &port);
    app.partner_host = host;
    // Zero stands for no port given, so "pbx" and "pbx:0" both end up with kAudioPartnerPort.
    app.partner_port = port != 0 ? port : CPhoneApp::kAudioPartnerPort;
    IndirectPartner = true;
    // Once a secret fails to read, the later fields are not applied, but the clearing below still
    // runs.
    bool read = true;
    if (fields.size() > 1)
        read = Secret("the partner code", fields[1].c_str(), app.partner_code);
    if (read && fields.size() > 2)
        app.cmd_user = fields[2].c_str();
    if (read && fields.size() > 3)
        read = Secret("the partner password", fields[3].c_str(), app.cmd_password);
    if (read && fields.size() > 4)
        global_securePartner = Decimal(fields[4].c_str()) != 0;
    for (std::string& field : fields)
        std::fill(field.begin(), field.end(), '\0');
    // Filling the fields with zeros did not change their sizes, so this is still the offset of the
    // first comma. With a single field it is the full length, and nothing is overwritten.
    Overwrite(value, fields[0].size());
    return read ? Step::Next : Step::Stop;
}

Step ArgWalk::DirectoryPort(const char* value) {
    unsigned short port = 0;
    // A bad port is reported and the walk goes on with the port in force, unlike a secret that
    // can't be read, which stops it.
    if (!ReadPort(value, &port) || port == 0) {
        Say("Invalid directory port %s; %u kept\n", value, LDAPSettings::Port());
        return Step::Next;
    }
    LDAPSettings::SetPort(port);
    return Step::Next;
}

Step ArgWalk::BindNames(const char* value) {
    // Reading into a local map means a failed file leaves bind_dns untouched. A second -ldapbinds
    // replaces the earlier names instead of adding to them.
    std::map<std::string, std::string> names;
    std::string why;
    if (!ReadBindNames(value, names, why)) {
        Say("Failed to read the bind names of -ldapbinds: %s\n", why.c_str());
        return Step::Stop;
    }
    app.bind_dns = std::move(names);
    return Step::Next;
}

Step ArgWalk::GuestPassword(char* value) {
    UString password;
    const bool read = Secret("-guestpassword", value, password);
    // The argument is cleared before the result is tested, so a failed read does not leave it in
    // the command line.
    Overwrite(value, 0);
    if (!read)
        return Step::Stop;
    app.guest_password = static_cast<const char*>(password);
    return Step::Next;
}

Step ArgWalk::Log() {
    const std::string dated = DatedLogName(app.wall_clock());
    const std::string device = platform::RootPath(kLogDevice);
    // Without O_NONBLOCK the copy could wait for new log data once the device is drained, and
    // start-up would hang there.
    const int in = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        Say("Failed to open file %s\n", kLogDevice);
    } else {
        const int out = PCConsole::OpenLogFile(dated.c_str(), false);
        if (out < 0) {
            // Saving the old contents is best effort: failures up to here are reported and passed
            // over. Failing to redirect standard output below does end the walk.
            Say("Failed to open file %s\n", dated.c_str());
        } else {
            CopyDevice(in, out);
            close(out);
        }
        close(in);
    }
    if (!PCConsole::RedirectStandardOutput(device.c_str(), false)) {
        Say("Failed to open log file \"%s\"\n", kLogDevice);
        return Step::Stop;
    }
    logging = true;
    return Step::Next;
}

// Keeps the previous log under a dated name and starts a new one.
Step ArgWalk::LogCopy() {
    const std::string current = platform::RootPath(kLogFile);
    const std::string dated = DatedLogName(app.wall_clock());
    // The rename must come before the redirect, or the newly opened log would itself be moved to
    // the dated name. If there is no earlier log, the rename fails and the walk simply carries on.
    std::rename(current.c_str(), dated.c_str());
    if (!PCConsole::RedirectStandardOutput(current.c_str(), false)) {
        Say("Failed to open log file \"TYX.log\"\n");
        return Step::Stop;
    }
    logging = true;
    return Step::Next;
}

Step ArgWalk::LogName(const char* name) {
    // The name is used as typed, without platform::RootPath, unlike the fixed log paths.
    if (!PCConsole::RedirectStandardOutput(name, true)) {
        Say("Failed to open log file %s\n", name);
        return Step::Stop;
    }
    logging = true;
    return Step::Next;
}

}  // namespace

void CPhoneApp::HandleArgs(int argc, char** argv) {
    // With no arguments the loop does not run, but the marker file at the end is still looked for.
    if (argv == nullptr)
        argc = 0;
    ArgWalk walk{*this, argc, argv};
    bool stopped = false;
    for (; !stopped && walk.index < argc; ++walk.index) {
        const char* option = argv[walk.index];
        if (option == nullptr)
            continue;
        // Options tested with is() ignore case, those with exactly() do not: "-GK" works,
        // "-LDAPPORT" matches nothing. An option that matches no branch is passed over without a
        // message.
        auto is = [option](const char* name) { return Same(option, name, false); };
        auto exactly = [option](const char* name) { return Same(option, name, true); };
        // An option that needs an argument it does not have ends the walk.
        auto needs = [&](char*& value) {
            value = walk.Take();
            if (value == nullptr)
                stopped = true;
            return value != nullptr;
        };
        char* value = nullptr;
        Step step = Step::Next;
        if (is("-gk") || is("-gatekeeper") || is("-callserver")) {
            if (needs(value))
                step = walk.Gatekeeper(value);
        } else if (exactly("-gktime")) {
            if (needs(value))
                gktime = Decimal(value);
        } else if (is("-private")) {
        } else if (is("-vlan")) {
            // This option takes two arguments and uses neither. Both must be consumed, or the
            // second would be examined as an option.
            if (needs(value))
                needs(value);
        } else if (is("-nat")) {
            if (needs(value)) {
                // Clearing the port first means an address without one leaves 0, not the port of
                // an earlier -nat.
                nat_port = 0;
                SplitHostPort(value, nat_address, &nat_port);
            }
        } else if (is("-whoami")) {
            if (needs(value))
                whoami_server = value;
        } else if (is("-proxy")) {
            if (needs(value)) {
                // The value also becomes the gatekeeper host, replacing one set by an earlier -gk.
                // gk_port and the servers list are left alone.
                proxy_server = value;
                gk_host = value;
                IndirectPartner = true;
            }
        } else if (is("-hotdeskuser")) {
            if (needs(value)) {
                hotdesk_user = value;
                IndirectPartner = true;
            }
        } else if (is("-hotdeskcode")) {
            if (needs(value)) {
                step = walk.Secret(option, value, hotdesk_code) ? Step::Next : Step::Stop;
                Overwrite(value, 0);
                IndirectPartner = true;
            }
        } else if (is("-hotdeskpartnercode")) {
            if (needs(value)) {
                step = walk.Secret(option, value, partner_code) ? Step::Next : Step::Stop;
                Overwrite(value, 0);
                IndirectPartner = true;
            }
        } else if (is("-pots") || is("-tyx") || is("-partner") || is("-phone")) {
            if (needs(value))
                step = walk.Partner(value);
        } else if (is("-user")) {
            if (needs(value))
                cmd_user = value;
        } else if (is("-password")) {
            if (needs(value)) {
                step = walk.Secret(option, value, cmd_password) ? Step::Next : Step::Stop;
                Overwrite(value, 0);
            }
        } else if (exactly("-ldapport")) {
            if (needs(value))
                step = walk.DirectoryPort(value);
        } else if (exactly("-ldapbinds")) {
            if (needs(value))
                step = walk.BindNames(value);
        } else if (exactly("-guestpassword")) {
            if (needs(value))
                step = walk.GuestPassword(value);
        } else if (is("-log")) {
            step = walk.Log();
        } else if (is("-logcp")) {
            step = walk.LogCopy();
        } else if (is("-logname")) {
            if (needs(value))
                step = walk.LogName(value);
        } else if (is("-console")) {
            // Nothing is redirected here. Setting logging keeps the marker file from starting a
            // file log at the end.
            logging = true;
        } else if (is("-trace")) {
            trace_file = true;
        } else if (is("-debug-socket")) {
            AsyncSocket::trace = 1;
        } else if (is("-debug-media")) {
            MediaInterface::debug = 1;
        } else if (is("-debug-ras")) {
            Ras::msgTrace = 1;
        } else if (is("-debug-h323")) {
            H323Session::msgTrace = 1;
        } else if (is("-debug-h225")) {
            // This shares its variable with -debug-h323, so whichever of the two comes later on
            // the command line decides the level.
            H323Session::msgTrace = 2;
        } else if (is("-debug-h245")) {
            H245Session::msgTrace = 2;
        } else if (is("-debug-h450")) {
            H450Service::msgTrace = 1;
        } else if (is("-debug-sip-messages")) {
            // The SIP stack checks the file (a plain file of the running
            // user that no one else may write) before it reads it.
            if (needs(value))
                SIP::testMessageFile = value;
        } else if (is("-rtp")) {
        } else if (is("-blf")) {
            blf_tcp = true;
        } else if (is("-nocore")) {
            // Both the soft and the hard limit become 0, so an unprivileged process cannot raise
            // the core size again later.
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
        } else if (is("-noweb") || is("-noflash") || exactly("-nosound") || exactly("-sip")) {
        } else if (exactly("-usesip")) {
            use_sip = true;
        } else if (exactly("-sipport")) {
            // A value that is not a port leaves sip_port unchanged and does not stop the walk.
            if (needs(value))
                ReadPort(value, &sip_port);
        } else if (exactly("-sipreferpbxonly")) {
            // A transfer (REFER) is taken only from the PBX's subnet.
            SIPProxyServer::referOnlyFromPBX = true;
        } else if (exactly("-audiopartner")) {
            if (needs(value))
                step = walk.AudioPartner(value, false);
        } else if (is("-securepartner")) {
            if (needs(value))
                step = walk.AudioPartner(value, true);
        }
        // A missing argument sets stopped directly, while a handler reports through step. Both end
        // the loop here, and the options already handled stay in force.
        if (step == Step::Stop)
            stopped = true;
    }
    // A stopped walk does not consult the marker, and neither does one in which an option has
    // already chosen where the log goes.
    if (stopped || logging)
        return;
    const std::string marker = platform::RootPath(kMarkerFile);
    // Being able to open the marker is the whole test; its contents are not read.
    const int fd = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    close(fd);
    // The result is dropped because no walk is left to stop. LogCopy reports a failure itself.
    walk.LogCopy();
}

// ---- the trace line ----------------------------------------------------------------------

void CPhoneApp::Trace(const char* fmt, ...) {
    if (Console == nullptr)
        return;
    char text[1024] = "CPhoneApp::";
    // sizeof counts the terminating zero, hence the -1: the prefix is 11 characters, which leaves
    // 1013 bytes for the message and its terminator. vsnprintf cuts a longer message.
    constexpr size_t kPrefix = sizeof "CPhoneApp::" - 1;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text + kPrefix, sizeof text - kPrefix, fmt, args);
    va_end(args);
    char suffix[1024];
    CallRecord* call = nullptr;
    UString partnerId;
    UString conferenceId;
    UString callId;
    {
        // The lock covers just the copying of the strings, and the formatting and printing run
        // after its release. The pointers obtained from the call must not be used outside this
        // block.
        PALock lock("CPhoneApp::Trace");
        call = current_call;  // written under PALock by the interface thread
        // Only a record the core still runs has a call object to ask.
        if (call != nullptr && CallRecord::IsLive(call)) {
            partnerId = call->partner;
            if (call->call != nullptr) {
                const char* conference = call->call->GetConferenceId();
                const char* id = call->call->GetCallId();
                conferenceId = conference != nullptr ? conference : "";
                callId = id != nullptr ? id : "";
            }
        }
    }
    // Here call serves as an address to print and is not dereferenced, so it is shown even when
    // the record is no longer live. In that case the three strings are empty.
    std::snprintf(suffix, sizeof suffix, " | CC=%p,partner=%s,confId=%s,callId=%s", static_cast<void*>(call),
                  static_cast<const char*>(partnerId), static_cast<const char*>(conferenceId),
                  static_cast<const char*>(callId));
    // The message is padded to 90 columns so that the call details line up. A longer message is
    // not cut here but pushes them to the right.
    Console->Print("%-90s%s", text, suffix);
}
