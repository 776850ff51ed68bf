/*
 * Turns an LDIF template into a directory text with generated passwords and writes out what
 * clients need to bind. Load gathers lines into entries and hands each to TakeEntry, which fills
 * in the password markers in place, records bind names and picks out the users; only then is the
 * entry appended to ldif_. WriteFiles stores what Load collected, so it belongs after a Load that
 * returned true.
 */
#include "tools/demo/DemoCompany.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr char kMarker[] = "@PASSWORD:";

// 16 bytes from the system's random source as 32 hex digits; empty when it
// gives none.
std::string FreshPassword() {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Each byte gives its high four bits, then its low four: 0x3a becomes "3a".
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The name becomes part of a file name and the first word of a line in binds, so slashes, dots and
// spaces are refused.
bool PlainName(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

// The value of "attribute: value" when line is one, else empty.
std::string Value(const std::string& line, const char* attribute) {
    // The attribute matches in either case and the colon must follow it directly. For "cn: Ann", n
    // is 2 and the value starts at index 4.
    const size_t n = std::strlen(attribute);
    if (line.size() > n + 1 && strncasecmp(line.c_str(), attribute, n) == 0 && line[n] == ':')
        return line.substr(line.find_first_not_of(' ', n + 1));
    return "";
}

bool WriteSecretFile(const std::string& path, const std::string& text, std::string* why) {
    // Passing the mode to open means a newly made file starts out readable by its owner alone.
    // O_NOFOLLOW makes the open fail when path is a symbolic link.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = text + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!ok)
        *why = "cannot write " + path;
    return ok;
}

}  // namespace

bool DemoCompany::Load(const std::string& path, std::string* why) {
    std::ifstream file(path);
    if (!file) {
        *why = "cannot read " + path;
        return false;
    }
    std::vector<std::string> entry;
    std::string line;
    // At end of file more turns false but the body still runs to its end, which takes in a last
    // entry with no blank line after it.
    bool more = true;
    while (more) {
        more = static_cast<bool>(std::getline(file, line));
        if (more && !line.empty() && line[0] != '#') {
            entry.push_back(line);
            continue;
        }
        // A comment line is skipped without ending the entry around it.
        if (more && !line.empty())
            continue;
        if (!entry.empty() && !TakeEntry(entry, why))
            return false;
        for (const std::string& kept : entry)
            ldif_ += kept + "\n";
        if (!entry.empty())
            ldif_ += "\n";
        entry.clear();
    }
    return true;
}

bool DemoCompany::TakeEntry(std::vector<std::string>& lines, std::string* why) {
    std::string dn;
    User user;
    bool isUser = false;
    for (std::string& line : lines) {
        if (dn.empty())
            dn = Value(line, "dn");
        if (strcasecmp(Value(line, "objectClass").c_str(), "User") == 0)
            isUser = true;
        if (user.guid.empty())
            user.guid = Value(line, "GUID");
        if (user.name.empty())
            user.name = Value(line, "cn");
        if (user.number.empty())
            user.number = Value(line, "GlobalTelephoneNumber");
        const size_t at = line.find(kMarker);
        if (at == std::string::npos)
            continue;
        // sizeof counts the terminating zero, hence the - 1. In "userPassword: @PASSWORD:ldap@" at
        // is 14, nameAt 24 and end 28, so 15 characters give way to the password.
        const size_t nameAt = at + sizeof kMarker - 1;
        const size_t end = line.find('@', nameAt);
        const std::string name = end == std::string::npos ? "" : line.substr(nameAt, end - nameAt);
        // A missing closing @ left name empty, so PlainName refuses that case too. The dn line has
        // to come before the marker.
        if (!PlainName(name) || dn.empty()) {
            *why = "a password marker without a plain name or entry: " + line;
            return false;
        }
        // A name met again keeps its first password, so its markers all agree.
        std::string& password = passwords_[name];
        if (password.empty())
            password = FreshPassword();
        if (password.empty()) {
            *why = "no random bytes for a password";
            return false;
        }
        binds_[name] = dn;
        line.replace(at, end + 1 - at, password);
    }
    // An entry's copy at the top of the tree names the same user again.
    if (isUser && !user.number.empty() && dn.find(",cn=Users") != std::string::npos)
        users_.push_back(user);
    return true;
}

bool DemoCompany::WriteFiles(const std::string& folder, std::string* why) const {
    for (const auto& [name, password] : passwords_)
        if (!WriteSecretFile(folder + "/password-" + name, password, why))
            return false;
    // A plain name holds no space, so the first space on a line ends it and the rest is the dn,
    // spaces included.
    std::ostringstream binds;
    binds << "# The demo directory's plain bind names and the entries they bind as.\n";
    for (const auto& [name, dn] : binds_)
        binds << name << " " << dn << "\n";
    std::ofstream out(folder + "/binds");
    out << binds.str();
    if (!out) {
        *why = "cannot write " + folder + "/binds";
        return false;
    }
    return true;
}
