#pragma once
// LDAPSession: a bound connection to the directory server, made from the
// directory defaults (LDAPSettings) unless the caller names others. A session
// opened below a parent for the parent's server and user shares the parent's
// client instead of connecting; it must be destroyed before the parent. A
// failed connect or bind throws LDAPSessionError, which carries its own
// text, so that sessions on several threads never overwrite each other's.
//
// A session, the sessions sharing its client and the tables filled through
// them are used by one thread at a time. Only the relay proxy (set by the
// partner links) is shared between threads, under its own lock. A session
// owns the client it made; its passwords are never logged.

#include "common/UString.h"

#include <exception>
#include <string>

class LDAPClient;
class LDAPMod;

// The failure of a session's connect or bind.
class LDAPSessionError : public std::exception {
public:
    explicit LDAPSessionError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const char* Text() const { return text_.c_str(); }

private:
    std::string text_;
};

class LDAPSession {
public:
    // Sessions made afterwards connect through host:port; a null host
    // removes the relay. Existing sessions keep their route.
    static void SetProxy(const char* host, unsigned short port);

    // Any of the arguments may be null. Throw LDAPSessionError when the
    // connect or the bind fails.
    LDAPSession(LDAPSession* parent, const char* server, const char* user, const char* password);
    LDAPSession(const char* server, const char* user, const char* password, LDAPSession* parent);
    // With a parent, shares its connection; without, connects to the default
    // server with the default user and password.
    explicit LDAPSession(LDAPSession* parent);
    ~LDAPSession();
    LDAPSession(const LDAPSession&) = delete;
    LDAPSession& operator=(const LDAPSession&) = delete;

    // Deletes an owned client (which unbinds); only flushes a shared one.
    void Close();
    // Makes sure the session is bound, reconnecting by the route it was
    // first opened by; throws like the constructors.
    void CheckConnection();

    // Forwarded to the client; -1 without client. The last result is not
    // changed.
    int Search(const char* base, int scope, const char* filter, char** attributes, int typesOnly, int sizeLimit,
               int timeLimit, int derefAliases);
    int GetNextEntry(int& result);
    int FirstAttribute(char*& name, char*& value);
    int NextAttribute(char*& name, char*& value);
    int Modify(const char* dn, const LDAPMod* mods);
    int ModRDN(const char* dn, const char* newRdn);
    int Add(const char* dn, const LDAPMod* attributes);
    int Delete(const char* dn);
    // The current entry's name; an empty text without client or entry.
    const char* CurrentObject();
    void Flush();

    LDAPClient* client = nullptr;
    // The bind's result, then that of the last row written through the
    // session; 0 when sharing, -1 after an attempt that did not reach the bind.
    int lastResult = 0;
    bool ownsClient = false;
    UString server;
    UString user;
    UString password;

private:
    // The relay a session connects through; no host means directly.
    struct Route {
        std::string host;
        unsigned short port = 0;
        bool chosen = false;
    };
    static Route CurrentProxy();

    void Open(LDAPSession* parent, const char* serverArg, const char* userArg, const char* passwordArg);
    // Makes an owned client by the session's route and binds it, throwing
    // on failure; logged when log is set.
    void Connect(bool log);
    [[noreturn]] void Throw(const char* what, bool log);
    void DropClient();

    Route route;
};
