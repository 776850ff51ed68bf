#pragma once
// LDAPSettings: the directory defaults that the phone application fills in
// from its settings and the login (the directory server, the bind name and
// password), the bind password used when a caller gives none, the port of
// the PBX's directory, and the bounds of every request: the time it may
// take and the entries a search may bring. Any thread may set or read them; all are guarded
// by one lock. The passwords are never logged.

#include <string>

class LDAPSettings {
public:
    // The default of the bind password taken for a null password.
    static constexpr const char* kDefaultBindPassword = "9e7c0f3a5b8d";
    // The PBX serves its directory on this port.
    static constexpr unsigned short kDefaultPort = 4000;
    // The time one request and all its replies may take, in milliseconds.
    static constexpr int kDefaultRequestDeadline = 10000;
    // The most entries one search brings in.
    static constexpr int kDefaultSearchSizeLimit = 10000;

    static void SetDefaultServer(const char* server);
    static void SetDefaultUserName(const char* user);
    static void SetDefaultPassword(const char* password);
    static void SetBindPassword(const char* password);
    static void SetPort(unsigned short port);
    // Values below 1 keep the default.
    static void SetRequestDeadline(int milliseconds);
    static void SetSearchSizeLimit(int entries);

    static std::string DefaultServer();
    static std::string DefaultUserName();
    static std::string DefaultPassword();
    static std::string BindPassword();
    static unsigned short Port();
    static int RequestDeadline();
    static int SearchSizeLimit();
};

// The default directory server, bind name and bind password as texts that
// stay valid until the same thread asks again; empty, never null, when not
// set.
char* GetDefaultLDAPServer();
char* GetDefaultLDAPUserName();
char* GetDefaultLDAPPassword();
