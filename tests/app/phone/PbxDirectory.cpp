/*
 * Writes a directory as text, a schema and an LDIF tree, and starts a SlapdServer on the two.
 * Schema derives attribute types and classes from one table of names, and an attribute used in the
 * tree must be known there or in the schemas loaded beside it. Ldif writes parents before their
 * children, and the constructors append the caller's additions to both texts. BindNames points at
 * entries that Ldif gives a userPassword, so the two have to be changed together.
 */
#include "tests/app/phone/PbxDirectory.h"

#include <sstream>
#include <vector>

namespace {

using namespace PbxData;

// The PBX's attribute names that neither core.schema nor the directory
// tests' own schema (GUID) give, under the arc RFC 5612 sets aside for
// documentation.
const char* const kAttributes[] = {
    "PhoneSerialNumber", "typeOfPhone", "partnerLoginCode", "initialPhone", "password", "remotePSTN", "model",
    "screenSaverMode", "screenSaverParams", "proxyServerAddress", "proxyServerPort", "GlobalTelephoneNumber",
    "locale", "syslocale", "loginIdleTime", "voicemailAccessCode", "homeTelephoneNumber", "mobileTelephoneNumber",
    "spare1TelephoneNumber", "spare2TelephoneNumber", "followMe", "doNotDisturb", "callWaiting", "contactMode",
    "editMode", "viewMode", "outOfOffice", "outOfOfficeMsg", "userClass", "restrictGroups", "userDisplayPref",
    "smsEnabled", "smsOriginator", "homePage", "currentHome", "company", "departmentVoicemail",
    "departmentVoicemail2", "departmentVoicemail3", "departmentVoicemail4", "departmentVoicemail5",
    "departmentVoicemail6", "departmentVoicemail7", "departmentVoicemail8", "parkSlotOffset", "parkSlotBase",
    "remoteWorkingCode", "disableSystemLNR", "location", "ipAddress", "controlPort", "object", "ModuleIPAddress",
    "publicIPAddress", "moduleType", "loginAccessCode"};

}  // namespace

std::string PbxDirectory::Schema() {
    std::ostringstream out;
    // Numbers follow the table's order, so PhoneSerialNumber ends in 1.6.1 and typeOfPhone in
    // 1.6.2. Each type needs a number of its own.
    int n = 1;
    // Grows into the list of attributes shared by all the classes: it starts with the names
    // defined elsewhere, and the loop appends " $ PhoneSerialNumber" and so on.
    std::string may = "GUID $ cn $ description $ telephoneNumber $ userPassword";
    for (const char* name : kAttributes) {
        // Every attribute is a directory string compared without regard to case, so numbers and
        // flags are plain text here too. None is declared single-valued, so an entry may repeat
        // one.
        out << "attributetype ( 1.3.6.1.4.1.32473.1.6." << n++ << " NAME '" << name
            << "'\n  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch\n"
               "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
        may += std::string(" $ ") + name;
    }
    // Classes are numbered from 1 again, which is no clash because they sit under 1.7 instead of
    // 1.6.
    n = 1;
    for (const char* name : {"pbxContainer", "User", "pbxEntry", "Module", "Registration"}) {
        // All attributes are optional and open to every class, so an entry may leave out whatever
        // a test does not need. Each class is structural, so an entry names just one of them.
        out << "objectclass ( 1.3.6.1.4.1.32473.1.7." << n++ << " NAME '" << name << "' SUP top STRUCTURAL\n"
            << "  MAY ( " << may << " ) )\n";
    }
    return out.str();
}

namespace {

// Each line must already have the form "name: value" and hold plain text, as nothing is folded or
// encoded. The empty line at the end separates LDIF records: Entry("cn=Users", "pbxContainer",
// {"cn: Users"}) gives the dn line, the objectClass line, "cn: Users" and an empty line.
std::string Entry(const std::string& dn, const char* objectClass, const std::vector<std::string>& lines) {
    std::string entry = "dn: " + dn + "\nobjectClass: " + objectClass + "\n";
    for (const std::string& line : lines)
        entry += line + "\n";
    return entry + "\n";
}

// The leading part of an entry's name. Alone it names an entry at the top of the tree; with
// ",cn=Users" added it names the one under that container.
std::string G(const char* guid) { return std::string("GUID=") + guid; }

}  // namespace

std::string PbxDirectory::Ldif() {
    const std::string phone = std::string("GUID: ") + kPhone;
    // Kept in one list because the phone is written twice, and both copies must agree; the user,
    // module and department lists below serve the same end.
    const std::vector<std::string> phoneLines = {phone, "description: Reception desk", "typeOfPhone: 3",
                                                 "partnerLoginCode: 1111"};
    const std::vector<std::string> lineLines = {
        "cn: 1",          "partnerLoginCode: 4321",         "password: line-secret", "remotePSTN: 0800123456",
        "model: 1200",    "screenSaverMode: 2",             "screenSaverParams: 300", "proxyServerAddress: 10.0.0.9",
        "proxyServerPort: 4010"};
    // userPassword appears twice, and a simple bind succeeds with either value.
    const std::vector<std::string> userLines = {
        std::string("GUID: ") + kUser,
        "cn: Alice Example",
        "description: Front desk",
        "locale: en_GB",
        "syslocale: en",
        "loginIdleTime: 900",
        "voicemailAccessCode: 8000",
        "telephoneNumber: 201",
        "GlobalTelephoneNumber: 201",
        "homeTelephoneNumber: 0201",
        "mobileTelephoneNumber: 0777201",
        "spare1TelephoneNumber: 2011",
        "spare2TelephoneNumber: 2012",
        "followMe: 3",
        "doNotDisturb: 1",
        "callWaiting: 3",
        "contactMode: 1",
        "editMode: 2",
        "outOfOffice: 2",
        "outOfOfficeMsg: At lunch",
        "userClass: 4",
        "restrictGroups: 5",
        "userDisplayPref: 6",
        "smsEnabled: 1",
        "smsOriginator: Alice",
        "homePage: http://pbx.example/home/%E",
        std::string("currentHome: ") + kModule,
        std::string("company: ") + kCompany,
        std::string("departmentVoicemail: ") + kDepartment,
        "parkSlotOffset: 3",
        "parkSlotBase: 100",
        "remoteWorkingCode: 5555",
        "disableSystemLNR: 0",
        std::string("initialPhone: ") + kPhone,
        std::string("userPassword: ") + kUserPassword,
        // The phone's initial user logs in with the phone's GUID.
        std::string("userPassword: ") + kPhone};
    const std::vector<std::string> moduleLines = {std::string("GUID: ") + kModule, "cn: module1",
                                                  "ModuleIPAddress: 10.20.30.40", "ipAddress: 10.20.30.40",
                                                  "moduleType: 20"};
    std::string ldif;
    // The containers come first, since the entries added under them need an existing parent.
    for (const char* container : {"Users", "Phones", "Modules", "Registrations", "Departments"})
        ldif += Entry(std::string("cn=") + container, "pbxContainer", {std::string("cn: ") + container});
    ldif += Entry(G(kCompany), "pbxEntry", {std::string("GUID: ") + kCompany, "cn: Example Company"});
    ldif += Entry(G(kPhone) + ",cn=Phones", "pbxEntry", phoneLines);
    // The serial number stands only here. The top-level line entry below carries the line's
    // settings instead, so a search by serial ends at this copy.
    ldif += Entry(std::string("cn=1,") + G(kPhone) + ",cn=Phones", "pbxEntry",
                  {"cn: 1", std::string("PhoneSerialNumber: ") + kSerial});
    ldif += Entry(G(kPhone), "pbxEntry", phoneLines);
    ldif += Entry(std::string("cn=1,") + G(kPhone), "pbxEntry", lineLines);
    ldif += Entry(G(kUser) + ",cn=Users", "User", userLines);
    ldif += Entry(G(kUser), "User", userLines);
    // The hot-desk user's password is held here only; the top-level entry that follows, named by
    // cn and not by GUID, adds the two codes.
    ldif += Entry(G(kHotDeskUser) + ",cn=Users", "User",
                  {std::string("GUID: ") + kHotDeskUser, "cn: Hot Desk", "GlobalTelephoneNumber: 301",
                   std::string("location: ") + kLocation, std::string("userPassword: ") + kHotDeskCode});
    ldif += Entry(std::string("cn=") + kHotDeskUser, "User",
                  {"remoteWorkingCode: 9911", "loginAccessCode: 1212"});
    ldif += Entry(G(kLocation), "pbxEntry",
                  {std::string("GUID: ") + kLocation, "cn: Front office", "ipAddress: 127.0.0.1"});
    // The object attribute ties this registration to the hot-desk user by GUID, just as that
    // user's location attribute names the location entry above.
    ldif += Entry("cn=r1,cn=Registrations", "Registration",
                  {"cn: r1", std::string("object: ") + kHotDeskUser, "ipAddress: 127.0.0.5", "controlPort: 5005"});
    ldif += Entry(G(kModule) + ",cn=Modules", "Module", moduleLines);
    ldif += Entry(std::string("cn=1,") + G(kModule) + ",cn=Modules", "pbxEntry",
                  {"cn: 1", "publicIPAddress: 198.51.100.7"});
    ldif += Entry(G(kModule), "Module", moduleLines);
    ldif += Entry(std::string("cn=1,") + G(kModule), "pbxEntry", {"cn: 1", "publicIPAddress: 198.51.100.7"});
    // currentHome names the same module as the user's entry does.
    const std::vector<std::string> department = {std::string("GUID: ") + kDepartment, "cn: Sales",
                                                 std::string("currentHome: ") + kModule};
    ldif += Entry(G(kDepartment) + ",cn=Departments", "pbxEntry", department);
    ldif += Entry(G(kDepartment), "pbxEntry", department);
    ldif += Entry("cn=GUEST", "pbxEntry", {"cn: GUEST", std::string("userPassword: ") + kGuestPassword});
    return ldif;
}

// The extension 201 and the user's GUID lead to one entry. The names point below cn=Users because
// for user 301 that is the copy with the password.
std::map<std::string, std::string> PbxDirectory::BindNames() {
    return {{"GUEST", "cn=GUEST"},
            {"201", G(kUser) + ",cn=Users"},
            {kUser, G(kUser) + ",cn=Users"},
            {"301", G(kHotDeskUser) + ",cn=Users"}};
}

// Ldif ends with an empty line, so extra can begin directly with a dn line, and its entries may
// hang below those of the standard tree.
PbxDirectory::PbxDirectory(const std::string& extra)
    : server_(std::make_unique<SlapdServer>(Ldif() + extra, Schema(), true)) {}

// The added schema follows the PBX's own, so its classes can refer to the attribute types above
// it.
PbxDirectory::PbxDirectory(const std::string& extra, const std::string& schema)
    : server_(std::make_unique<SlapdServer>(Ldif() + extra, Schema() + schema, true)) {}

PbxDirectory::PbxDirectory(const std::string& extra, const std::string& schema, const std::string& host,
                           unsigned short port)
    : server_(std::make_unique<SlapdServer>(Ldif() + extra, Schema() + schema, true, host, port)) {}
