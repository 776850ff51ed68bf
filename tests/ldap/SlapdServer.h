#pragma once
// SlapdServer: a directory server of the test's own. It writes a slapd
// configuration (with "allow bind_v2"), the project's small schema of PBX
// attribute names and a database into a temporary folder, loads the given
// LDIF with slapadd, and runs slapd as a normal process on a free port of
// 127.0.0.1 until the object goes (which stops it). ldapsearch and ldapmodify read back and
// change what it holds.

#include "tests/support/ChildProcess.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

class SlapdServer {
public:
    static constexpr const char* kSuffix = "o=tyxora";
    static constexpr const char* kRootDN = "cn=admin,o=tyxora";
    static constexpr const char* kRootPassword = "admin-secret";

    // Loads the suffix entry and then ldif, and starts slapd; Running()
    // tells whether it came up.
    explicit SlapdServer(const std::string& ldif);
    // The same with schema (more attribute types and object classes) beside
    // the project's own; with wholeTree the database holds the whole tree,
    // as the PBX's does: entries may stand at its top (such as the call
    // records "GUID=..." with their notes below), and a search from the
    // empty base goes through all of it; cosine's attribute names are then
    // left to schema, which names them as the PBX does.
    SlapdServer(const std::string& ldif, const std::string& schema, bool wholeTree);
    // The same on another loopback address (such as 127.0.0.2) and, when port
    // is not 0, on that port (no other is tried).
    SlapdServer(const std::string& ldif, const std::string& schema, bool wholeTree, const std::string& host,
                unsigned short port);
    ~SlapdServer() = default;
    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;

    bool Running() const { return slapd_ != nullptr; }
    unsigned short Port() const { return port_; }
    std::string Url() const;
    // What went wrong while starting, for the failure message.
    const std::string& Failure() const { return failure_; }

    // ldapsearch -LLL as the administrator; extra names the attributes.
    ProgramResult Search(const std::string& base, const std::string& filter,
                         const std::vector<std::string>& attributes = {}, const std::string& scope = "sub");
    // The dns ldapsearch finds, in its order.
    std::vector<std::string> Dns(const std::string& base, const std::string& filter);
    // The values of one attribute of one entry, as ldapsearch reads them.
    std::vector<std::string> Values(const std::string& dn, const std::string& attribute);
    // Applies an LDIF change record with ldapmodify as the administrator.
    ProgramResult Modify(const std::string& ldif);

private:
    void Write(const std::string& name, const std::string& text);
    // Waits until slapd answers on its port; false when it ended first.
    bool WaitForPort();

    TempDir dir_;
    std::string host_ = "127.0.0.1";
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> slapd_;
    std::string failure_;
};

// The LDIF of count people below ou=people: cn "user<n>", sn, a
// telephoneNumber, a priority number and a call time, numbered from first.
std::string PeopleLdif(int first, int count);
