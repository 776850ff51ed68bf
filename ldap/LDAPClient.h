#pragma once
// LDAPClient: one connection to the PBX's directory server over a blocking
// TCP socket. It binds once with a simple version-2 bind, runs one search at
// a time whose entries the caller reads one by one, and sends modify, add,
// delete and rename requests, each answered before the call returns. It can
// reach the server directly or through the partner link's directory relay,
// which a short preamble tells where to connect.
//
// No lock: a client is used by one thread at a time, the thread that holds
// it (directory sessions that share it share it on that condition). It owns
// its socket and the entry being read. A reply that cannot be read, or that
// is malformed, closes the connection, so the stream is never read out of
// step; every later request then answers 81.
//
// Every request is bounded. It and all its replies must come within the
// deadline of LDAPSettings, counted from the call that sends it (for a
// search, up to its last entry: entries are read as they come); after it
// the reply fails as a time-out and the connection closes. A search asks
// for at most the size limit of LDAPSettings (or the caller's, when
// smaller); a server that sends more is not trusted to stop: the entry past
// the limit is dropped, the search ends with sizeLimitExceeded and the
// connection closes.

#include "ldap/LDAPSettings.h"
#include "network/Socket.h"

#include <memory>

class ASN1Type;
class LDAPMod;
class LDAPMessage_rx;
class LDAPSearchRes_rx;

class LDAPClient {
public:
    // Bind states.
    static constexpr int kNotConnected = 0;
    static constexpr int kConnected = 1;
    static constexpr int kBound = 2;
    static constexpr int kUnbound = 3;

    // The client's own result codes, beside the server's.
    static constexpr int kSuccess = 0;
    static constexpr int kProtocolError = 2;
    static constexpr int kSizeLimitExceeded = 4;
    static constexpr int kInsufficientAccess = 50;
    static constexpr int kServerDown = 81;
    static constexpr int kFilterError = 87;

    // Connects to proxyHost:proxyPort when proxyHost is given (then tells the
    // relay host:port in a preamble), otherwise to host:port, within 2 s.
    // The bind state is 1 when connected, else 0.
    LDAPClient(const char* host, unsigned short port, const char* proxyHost, unsigned short proxyPort);
    // Unbinds and closes the connection.
    ~LDAPClient();
    LDAPClient(const LDAPClient&) = delete;
    LDAPClient& operator=(const LDAPClient&) = delete;

    // A null password binds with the configured default bind password.
    int SimpleBind(const char* user, const char* password);
    // When bound, sends an UnbindRequest and closes the socket; the bind
    // state becomes 3 in any case. 0.
    int Unbind();
    // Starts a search and reads its first reply: 0 when an entry is current,
    // else the result code. attributes is null-terminated; null asks for
    // every user attribute.
    int Search(const char* base, int scope, const char* filter, char** attributes, int typesOnly, int sizeLimit,
               int timeLimit, int derefAliases);
    // Drops the current entry and reads the next reply of the running
    // search: 1 when a new entry is current, else 0 with result set.
    // Callers pass depth 0.
    int GetNextEntry(int& result, int depth);
    // Reads and drops what is left of the running search.
    void Flush();
    // The current entry's name; null when no entry is current.
    char* CurrentObject();
    // Step through the current entry's (name, value) pairs, one per value:
    // 1 for a pair, 0 at the end or without entry. The texts live until the
    // next GetNextEntry, Flush or search.
    int FirstAttribute(char*& name, char*& value);
    int NextAttribute(char*& name, char*& value);

    // One request each, answered before they return; the result code.
    int Modify(const char* dn, const LDAPMod* mods);
    int Add(const char* dn, const LDAPMod* attributes);
    int Delete(const char* dn);
    // Renames keeping the old RDN as an attribute value.
    int ModRDN(const char* dn, const char* newRdn);

    // The identifier of the next request: the last one plus 1, 0 after the
    // largest positive value.
    int NextTxId();

    int BindState() const { return bindState; }
    Socket& Connection() { return socket; }

    int messageId = 0;

private:
    void SendRelayPreamble(const char* host, unsigned short port);
    // Reads one reply; after a read failure or a malformed reply the
    // connection is closed.
    LDAPMessage_rx* Receive();
    // The exchange of modify, add, delete and rename: flushes the running
    // search, sends the operation under a new identifier and reads the
    // response of the expected tag. name names the operation in logs.
    int Exchange(const char* name, unsigned char expected, std::unique_ptr<ASN1Type> operation);

    // The deadline of a new request, from now.
    void StartRequest();
    // Drops the connection after a reply that cannot be trusted.
    void CloseAfter(const char* what);

    LDAPSearchRes_rx* current = nullptr;
    Socket socket;
    int bindState = kNotConnected;
    // The size limit of the running search and its entries so far.
    int searchLimit = LDAPSettings::kDefaultSearchSizeLimit;
    int searchEntries = 0;
};
