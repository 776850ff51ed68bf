/*
 * Opens, shares, restores and closes a connection to the directory. Open settles server, user and
 * password, then either borrows the parent's client or lets Connect create and bind its own.
 * ownsClient records which case applies and decides whether closing deletes the client or just
 * flushes it. The relay is kept process-wide under a lock and copied into a session's route when
 * it first connects, so later changes leave that route alone. The remaining methods forward to the
 * client and tolerate its absence.
 */
#include "ldap/LDAPSession.h"

#include "kernel/OSConsole.h"
#include "ldap/LDAPClient.h"
#include "ldap/LDAPSettings.h"

#include <mutex>

namespace {

constexpr int kNoClient = -1;

struct Proxy {
    std::mutex lock;
    std::string host;
    unsigned short port = 0;
    bool set = false;
};

// Never destroyed: sessions on other threads may open during exit.
Proxy& TheProxy() {
    static Proxy* proxy = new Proxy();
    return *proxy;
}

}  // namespace

void LDAPSession::SetProxy(const char* host, unsigned short port) {
    Proxy& p = TheProxy();
    std::lock_guard<std::mutex> guard(p.lock);
    p.set = host != nullptr;
    p.host = host != nullptr ? host : "";
    p.port = port;
}

LDAPSession::Route LDAPSession::CurrentProxy() {
    Proxy& p = TheProxy();
    std::lock_guard<std::mutex> guard(p.lock);
    Route r;
    // Set even when no relay is in use, so that a direct connection also counts as a settled route
    // and CheckConnection does not pick up a relay set later.
    r.chosen = true;
    if (p.set) {
        r.host = p.host;
        r.port = p.port;
    }
    return r;
}

// ---- Opening ------------------------------------------------------------------------

LDAPSession::LDAPSession(LDAPSession* parent, const char* s, const char* u, const char* p) { Open(parent, s, u, p); }

LDAPSession::LDAPSession(const char* s, const char* u, const char* p, LDAPSession* parent) { Open(parent, s, u, p); }

// The empty server and null user make Open take the parent's server and pass its sharing test.
LDAPSession::LDAPSession(LDAPSession* parent) { Open(parent, "", nullptr, nullptr); }

LDAPSession::~LDAPSession() { Close(); }

void LDAPSession::Open(LDAPSession* parent, const char* serverArg, const char* userArg, const char* passwordArg) {
    if (serverArg != nullptr && serverArg[0] != '\0')
        server = serverArg;
    else if (parent != nullptr)
        server = parent->server;
    else
        server = GetDefaultLDAPServer();
    user = userArg != nullptr ? userArg : GetDefaultLDAPUserName();
    password = passwordArg != nullptr ? passwordArg : GetDefaultLDAPPassword();

    // Sharing needs the same server, and a user that is either not given or equal to the parent's.
    // ownsClient stays false, so the parent remains responsible for the client.
    if (parent != nullptr && parent->server == server && (userArg == nullptr || parent->user == userArg)) {
        client = parent->client;
        server = parent->server;
        user = parent->user;
        password = parent->password;
        route = parent->route;
        lastResult = 0;
        return;
    }
    // Stays -1 if there is no server or the connect fails; only the bind replaces it.
    lastResult = -1;
    if (server.IsEmpty()) {
        os_print("LDAPSession empty ldap_server");
        return;
    }
    route = CurrentProxy();
    Connect(true);
}

void LDAPSession::Connect(bool log) {
    const unsigned short port = LDAPSettings::Port();
    client = new LDAPClient(server, port, route.host.empty() ? nullptr : route.host.c_str(), route.port);
    // Must be set before the checks below, because Throw relies on it to delete the new client.
    ownsClient = true;
    // A new client has to be connected but not yet bound; any other state means the connect
    // failed.
    if (client->BindState() != LDAPClient::kConnected)
        Throw("connect to", log);
    lastResult = client->SimpleBind(user, password);
    if (lastResult != 0)
        Throw("authenticate with", log);
}

void LDAPSession::Throw(const char* what, bool log) {
    // When a constructor throws, the destructor does not run, so the client has to be released
    // here.
    DropClient();
    const std::string text = std::string("LDAPSession Failed to ") + what + " server=" +
                             static_cast<char*>(server) + " user=" + static_cast<char*>(user) + "\n";
    if (log)
        os_print("LDAPSession error %s", text.c_str());
    throw LDAPSessionError(text);
}

// Deletes an owned client but merely forgets a shared one; either way the session ends up without
// a client.
void LDAPSession::DropClient() {
    if (ownsClient)
        delete client;
    client = nullptr;
    ownsClient = false;
}

void LDAPSession::Close() {
    if (client == nullptr)
        return;
    if (ownsClient) {
        DropClient();
        return;
    }
    // A shared client stays attached, so the session can still be used after Close.
    client->Flush();
}

void LDAPSession::CheckConnection() {
    if (client != nullptr && client->BindState() == LDAPClient::kBound)
        return;
    lastResult = -1;
    // Covers a session opened before a default server was known. Values already present are kept,
    // and only empty ones are filled in.
    if (server.IsEmpty()) {
        server = GetDefaultLDAPServer();
        if (user.IsEmpty())
            user = GetDefaultLDAPUserName();
        if (password.IsEmpty())
            password = GetDefaultLDAPPassword();
    }
    if (server.IsEmpty())
        return;
    // A shared client stays its owner's to delete.
    DropClient();
    // Open returns before choosing a route when it has no server, so the route may still be unset
    // here.
    if (!route.chosen)
        route = CurrentProxy();
    // From here on the session owns its client, even if it shared one before.
    Connect(false);
}

// ---- Forwarding -------------------------------------------------------------------------

int LDAPSession::Search(const char* base, int scope, const char* filter, char** attributes, int typesOnly,
                        int sizeLimit, int timeLimit, int derefAliases) {
    if (client == nullptr)
        return kNoClient;
    return client->Search(base, scope, filter, attributes, typesOnly, sizeLimit, timeLimit, derefAliases);
}

int LDAPSession::GetNextEntry(int& result) {
    if (client == nullptr) {
        // Sets the result as well, so that a caller can tell a missing client from the end of the
        // entries.
        result = kNoClient;
        return 0;
    }
    return client->GetNextEntry(result, 0);
}

int LDAPSession::FirstAttribute(char*& name, char*& value) {
    // Without a client this gives 0, which reads as no attribute and ends a caller's loop.
    return client != nullptr ? client->FirstAttribute(name, value) : 0;
}

int LDAPSession::NextAttribute(char*& name, char*& value) {
    return client != nullptr ? client->NextAttribute(name, value) : 0;
}

int LDAPSession::Modify(const char* dn, const LDAPMod* mods) {
    return client != nullptr ? client->Modify(dn, mods) : kNoClient;
}

int LDAPSession::ModRDN(const char* dn, const char* newRdn) {
    return client != nullptr ? client->ModRDN(dn, newRdn) : kNoClient;
}

int LDAPSession::Add(const char* dn, const LDAPMod* attributes) {
    return client != nullptr ? client->Add(dn, attributes) : kNoClient;
}

int LDAPSession::Delete(const char* dn) { return client != nullptr ? client->Delete(dn) : kNoClient; }

const char* LDAPSession::CurrentObject() {
    const char* name = client != nullptr ? client->CurrentObject() : nullptr;
    // Hides the difference between no client, no entry and an empty name; a caller that needs it
    // must ask the client.
    return name != nullptr ? name : "";
}

void LDAPSession::Flush() {
    if (client != nullptr)
        client->Flush();
}
