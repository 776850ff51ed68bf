#pragma once
// The PBX's directory as the phone application reads it, served by slapd
// (tests/ldap/SlapdServer): a schema of the project's own for the PBX's
// attributes and classes (none of cosine's, whose names differ from the
// PBX's), the whole tree under the empty suffix, and the PBX's "GUID="
// entries at the top of the tree as well as under their containers, as the
// PBX answers for them anywhere. The PBX binds with plain names ("GUEST",
// an extension, a user's GUID); BindNames gives the mapping from those to
// the entries that hold their passwords, for the phone application's
// bind_dns.

#include "tests/ldap/SlapdServer.h"

#include <map>
#include <memory>
#include <string>

namespace PbxData {
// The GUIDs of the standard tree.
constexpr const char* kCompany = "c0c0c0c0-0000-4000-8000-00000000000c";
constexpr const char* kPhone = "a1a1a1a1-1111-4111-8111-111111111111";
constexpr const char* kUser = "b2b2b2b2-2222-4222-8222-222222222222";
constexpr const char* kHotDeskUser = "b3b3b3b3-3333-4333-8333-333333333333";
constexpr const char* kLocation = "d4d4d4d4-4444-4444-8444-444444444444";
constexpr const char* kModule = "e5e5e5e5-5555-4555-8555-555555555555";
constexpr const char* kDepartment = "f6f6f6f6-6666-4666-8666-666666666666";
constexpr const char* kSerial = "02-1b-2c-aa-bb-cc";
constexpr const char* kGuestPassword = "guest-password";
constexpr const char* kUserPassword = "pw201";
constexpr const char* kHotDeskCode = "7788";
}  // namespace PbxData

class PbxDirectory {
public:
    // The standard tree: the company; the phone (serial kSerial, its line
    // entry); its initial user 201 "Alice Example" with every setting; the
    // hot-desk user 301 with a location and a registration; a module with a
    // private and a public address; a department mailbox; the guest
    // account. extra LDIF follows.
    explicit PbxDirectory(const std::string& extra = "");
    // The same with more attribute types and object classes beside the
    // PBX's own, for what extra holds.
    PbxDirectory(const std::string& extra, const std::string& schema);
    // The same on another loopback address and, when port is not 0, port.
    PbxDirectory(const std::string& extra, const std::string& schema, const std::string& host,
                 unsigned short port);

    bool Running() const { return server_->Running(); }
    const std::string& Failure() const { return server_->Failure(); }
    unsigned short Port() const { return server_->Port(); }
    SlapdServer& Server() { return *server_; }

    // Plain bind names to the entries that hold their passwords.
    static std::map<std::string, std::string> BindNames();
    // The standard tree's LDIF.
    static std::string Ldif();

private:
    std::unique_ptr<SlapdServer> server_;
};
