/*
 * Gives the directory tests a real slapd, driven through OpenLDAP's command line programs and the
 * files they read. The constructors all end in the one with five arguments, which writes schema,
 * configuration and data, fills the database with slapadd before any slapd has it open, and then
 * starts slapd and polls its port. slapd_ is left set only when the server came up; otherwise
 * failure_ holds the reason. Search builds the one ldapsearch call that Dns and Values share, and
 * both pick their lines from its output with LdifValue.
 */
#include "tests/ldap/SlapdServer.h"

#include <arpa/inet.h>
#include <strings.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The PBX attribute names the directory tests use, under the arc that
// RFC 5612 sets aside for documentation.
const char* const kSchema = R"(attributetype ( 1.3.6.1.4.1.32473.1.1.1 NAME 'GUID'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.1.1.2 NAME 'priority'
  EQUALITY integerMatch ORDERING integerOrderingMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.1.1.3 NAME 'callTime'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.1.1.4 NAME 'pin'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.1.1.5 NAME 'sourceNumber'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'tyxUser' SUP top STRUCTURAL
  MUST cn
  MAY ( GUID $ sn $ telephoneNumber $ mail $ description $ priority $ callTime $ pin $
        sourceNumber $ userPassword ) )
)";

// Leaves the port at 0 in bind, so the kernel picks a free one, and reads the choice back with
// getsockname. The port is released again on close, so it is only a likely candidate for slapd.
// Gives 0 when bind fails.
unsigned short FreePort(const std::string& host) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Completes a TCP connection and drops it without sending any LDAP, so true means that something
// listens there, not that it answers requests.
bool Connectable(const std::string& host, unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// ldapsearch writes a value that is not plain text as "name:: base64".
std::string Base64(const std::string& text) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    // Decodes: each digit adds six bits, and a byte leaves as soon as eight are there. "Y24="
    // gives 24, 54 and 56: after two digits count is 12, so 1590 >> 4 = 99 ('c') goes out and 4
    // bits stay; the third makes 10 bits and gives 110 ('n'). The '=' is no digit and is skipped,
    // and the 2 bits left over are dropped.
    for (char c : text) {
        const size_t v = digits.find(c);
        if (v == std::string::npos)
            continue;
        bits = bits << 6 | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The value of an LDIF line "name: value" or "name:: base64" for the name
// (compared without regard to case); false for other lines.
bool LdifValue(const std::string& line, const std::string& name, std::string& value) {
    // The colon must follow the name directly, so "sn" matches neither "snx: a" nor "sn;lang-en:
    // a". A bare "sn:" is too short and is refused, which also keeps the index below within the
    // line.
    if (line.size() <= name.size() + 1 || strncasecmp(line.c_str(), name.c_str(), name.size()) != 0 ||
        line[name.size()] != ':')
        return false;
    const size_t rest = name.size() + 1;
    // The double colon is tried first: for "dn:: Y24=" rest is 3, the text there is ": ", and the
    // value starts at 5.
    if (line.compare(rest, 2, ": ") == 0) {
        value = Base64(line.substr(rest + 2));
        return true;
    }
    if (line.compare(rest, 1, " ") != 0)
        return false;
    value = line.substr(rest + 1);
    return true;
}

}  // namespace

std::string PeopleLdif(int first, int count) {
    std::string ldif;
    // The values depend on the number alone, so a test can work them out again. User 30 gets
    // telephoneNumber 1030, priority 1110 % 1000 = 110 and callTime "6:40 3/7/2005". Each record
    // ends in a blank line, so the results of several calls can be joined; a count of 0 gives an
    // empty text.
    for (int i = first; i < first + count; ++i) {
        const std::string n = std::to_string(i);
        ldif += "dn: cn=user" + n + ",ou=people," + SlapdServer::kSuffix + "\n";
        ldif += "objectClass: tyxUser\ncn: user" + n + "\nsn: Surname" + n + "\n";
        ldif += "telephoneNumber: " + std::to_string(1000 + i) + "\n";
        ldif += "priority: " + std::to_string((i * 37) % 1000) + "\n";
        ldif += "callTime: " + std::to_string(i % 24) + ":" + std::to_string(10 + i % 50) + " " +
                std::to_string(1 + i % 28) + "/" + std::to_string(1 + i % 12) + "/" + std::to_string(2000 + i % 25) +
                "\n\n";
    }
    return ldif;
}

SlapdServer::SlapdServer(const std::string& ldif) : SlapdServer(ldif, "", false) {}

SlapdServer::SlapdServer(const std::string& ldif, const std::string& schema, bool wholeTree)
    : SlapdServer(ldif, schema, wholeTree, "127.0.0.1", 0) {}

// dir_ is declared before slapd_, so on destruction the process object goes first and the folder
// with its database after it.
SlapdServer::SlapdServer(const std::string& ldif, const std::string& schema, bool wholeTree, const std::string& host,
                         unsigned short port)
    : host_(host) {
    // The mdb backend does not create its directory, so it must exist before slapadd runs.
    std::filesystem::create_directory(dir_.File("db"));
    Write("tyxora.schema", kSchema);
    // Written even when schema is empty, because the configuration includes the file in every
    // case.
    Write("extra.schema", schema);
    // The PBX names some attributes as cosine's aliases do (such as
    // mobileTelephoneNumber), which slapd would answer by their first names.
    const std::string cosine = wholeTree ? "" : "include /etc/ldap/schema/cosine.schema\n";
    // The include order matters: tyxUser lists attributes such as telephoneNumber that core.schema
    // defines, and the extra schema may build on all before it. slapd applies the first access
    // rule that matches, so userPassword must stand before the rule for everything else. The
    // rootdn is bound by neither rule and needs no entry, since rootpw is its password.
    Write("slapd.conf", "include /etc/ldap/schema/core.schema\n" + cosine +
                        "include " + dir_.File("tyxora.schema") + "\n"
                        "include " + dir_.File("extra.schema") + "\n"
                        "allow bind_v2\n"
                        "pidfile " + dir_.File("slapd.pid") + "\n"
                        "argsfile " + dir_.File("slapd.args") + "\n"
                        "modulepath /usr/lib/ldap\n"
                        "moduleload back_mdb\n"
                        "sizelimit unlimited\n"
                        "database mdb\n"
                        "suffix \"" + std::string(wholeTree ? "" : kSuffix) + "\"\n"
                        "rootdn \"" + std::string(kRootDN) + "\"\n"
                        "rootpw " + std::string(kRootPassword) + "\n"
                        "directory " + dir_.File("db") + "\n"
                        "maxsize 1073741824\n"
                        "access to attrs=userPassword by self write by anonymous auth by * none\n"
                        "access to * by users write by * read\n");
    // Parents come before children: the suffix, then ou=people, then the caller's entries. The
    // blank line before ldif separates its first record from ou=people.
    Write("data.ldif", "dn: " + std::string(kSuffix) + "\nobjectClass: organization\no: tyxora\n\n"
                       "dn: ou=people," + kSuffix + "\nobjectClass: organizationalUnit\nou: people\n\n" + ldif);
    const ProgramResult loaded =
        RunProgram({"slapadd", "-q", "-f", dir_.File("slapd.conf"), "-l", dir_.File("data.ldif")});
    if (loaded.status != 0) {
        failure_ = "slapadd failed (is slapd installed?)";
        return;
    }
    // A port found free may be taken before slapd binds it: try again.
    for (int attempt = 0; attempt < (port != 0 ? 1 : 5) && slapd_ == nullptr; ++attempt) {
        // A port the caller fixed gets one attempt; otherwise each of up to five attempts looks
        // for a new one.
        port_ = port != 0 ? port : FreePort(host_);
        // With -d, even at level 0, slapd stays in the foreground. Without it slapd would detach,
        // and the child watched here would end while the server ran on.
        slapd_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"slapd", "-f", dir_.File("slapd.conf"), "-h", Url(), "-d", "0"});
        if (!slapd_->Started()) {
            slapd_.reset();
            failure_ = "slapd could not be started (is slapd installed?)";
            return;
        }
        if (!WaitForPort()) {
            // The output has to be read before reset destroys the process object. The empty slapd_
            // is also what lets the loop try again.
            failure_ = "slapd did not come up: " + slapd_->Output();
            slapd_.reset();
        }
    }
    // An earlier attempt may have left its message behind although a later one succeeded.
    if (slapd_ != nullptr)
        failure_.clear();
}

bool SlapdServer::WaitForPort() {
    // Sleeps for at most 250 times 20 ms, about 5 seconds. The process is looked at in each round,
    // so a slapd that ended early does not cost the whole wait.
    for (int i = 0; i < 250; ++i) {
        if (slapd_->Wait(0) != -1)
            return false;  // it ended: the port was taken, or the configuration is bad
        if (Connectable(host_, port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string SlapdServer::Url() const { return "ldap://" + host_ + ":" + std::to_string(port_) + "/"; }

void SlapdServer::Write(const std::string& name, const std::string& text) {
    // Replaces a file of the same name. The stream closes on return, so the text is complete
    // before a program is started on it.
    std::ofstream out(dir_.File(name));
    out << text;
}

ProgramResult SlapdServer::Search(const std::string& base, const std::string& filter,
                                  const std::vector<std::string>& attributes, const std::string& scope) {
    // Dns and Values read line by line, so ldif-wrap=no is needed to keep a long value on one
    // line, and -LLL leaves out comments. Without attributes ldapsearch asks for all user
    // attributes.
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", Url(), "-D",
                                     kRootDN, "-w", kRootPassword, "-s", scope, "-z", "0", "-b", base, filter};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    return RunProgram(argv);
}

std::vector<std::string> SlapdServer::Dns(const std::string& base, const std::string& filter) {
    std::vector<std::string> dns;
    // "1.1" asks for no attributes, which leaves the dn lines. The exit status is not looked at: a
    // search that fails without output looks like one that found nothing.
    std::istringstream lines(Search(base, filter, {"1.1"}).out);
    std::string dn;
    for (std::string line; std::getline(lines, line);) {
        if (LdifValue(line, "dn", dn))
            dns.push_back(dn);
    }
    return dns;
}

std::vector<std::string> SlapdServer::Values(const std::string& dn, const std::string& attribute) {
    std::vector<std::string> values;
    // Base scope with a filter that every entry meets reads just this entry. Several values come
    // as one line each. The attribute must be asked for by the name slapd answers with, as
    // LdifValue compares it with the printed name; an alias would find nothing.
    std::istringstream lines(Search(dn, "(objectClass=*)", {attribute}, "base").out);
    std::string value;
    for (std::string line; std::getline(lines, line);) {
        if (LdifValue(line, attribute, value))
            values.push_back(value);
    }
    return values;
}

ProgramResult SlapdServer::Modify(const std::string& ldif) {
    // Every call overwrites the same file, so only the latest change stays in the folder.
    Write("change.ldif", ldif);
    return RunProgram({"ldapmodify", "-x", "-H", Url(), "-D", kRootDN, "-w", kRootPassword, "-f",
                       dir_.File("change.ldif")});
}
