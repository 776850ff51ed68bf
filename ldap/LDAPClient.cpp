/*
 * Sends LDAP requests one at a time over a single connection and reads their replies in step. A
 * search or an update sets a deadline, drains what an earlier search left unread, takes a new
 * message identifier, sends, and then reads through Receive. Search leaves its first entry in
 * current, and GetNextEntry replaces it until the final result arrives. The bind state gates
 * searches and decides whether Unbind still has something to send.
 */
#include "ldap/LDAPClient.h"

#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPMessage_rx.h"
#include "ldap/LDAPMessage_tx.h"
#include "ldap/LDAPSettings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Up to this many stale results in a row are skipped to find the current one.
constexpr int kMaxRecoveryDepth = 5;
constexpr unsigned kMaxStaleDistance = 4;

}  // namespace

LDAPClient::LDAPClient(const char* host, unsigned short port, const char* proxyHost, unsigned short proxyPort)
    : socket(Socket::TCP, proxyHost != nullptr ? proxyHost : host, proxyHost != nullptr ? proxyPort : port) {
    bindState = socket.state == Socket::kConnected ? kConnected : kNotConnected;
    if (proxyHost != nullptr && bindState == kConnected)
        SendRelayPreamble(host, port);
}

LDAPClient::~LDAPClient() {
    delete current;
    current = nullptr;
    Unbind();
}

void LDAPClient::SendRelayPreamble(const char* host, unsigned short port) {
    char destination[300];
    // snprintf returns the untruncated length, so a host too long for the array also fails the
    // check below, as does the negative value of a formatting error.
    const int length = std::snprintf(destination, sizeof destination, "%s:%u", host != nullptr ? host : "", port);
    // The relay reads the length from one byte: a longer text would send
    // it somewhere else.
    if (length < 0 || length > 255) {
        os_print("LDAPClient: relay destination of %d bytes does not fit its length byte", length);
        socket.Close();
        bindState = kNotConnected;
        return;
    }
    unsigned char preamble[256];
    // For ldap:389 the relay gets the byte 8 and then the eight characters, without a NUL; the
    // largest length, 255, exactly fills the array.
    preamble[0] = static_cast<unsigned char>(length);
    std::memcpy(preamble + 1, destination, static_cast<size_t>(length));
    socket.DataIndication(OSBuf::Alloc(preamble, length + 1));
}

int LDAPClient::NextTxId() {
    messageId = messageId == 0x7FFFFFFF ? 0 : messageId + 1;
    return messageId;
}

// One deadline covers the whole request: GetNextEntry does not renew it, so a caller slow to read
// its entries uses up the same time.
void LDAPClient::StartRequest() { socket.SetDeadline(LDAPSettings::RequestDeadline()); }

void LDAPClient::CloseAfter(const char* what) {
    os_print("LDAPClient: closing the connection to %s after %s", socket.RemoteIPText(), what);
    socket.Close();
    bindState = kNotConnected;
}

// Gives the caller ownership of the reply, or null, which callers report as kServerDown. After a
// malformed reply the start of the next message is no longer known, hence the close.
LDAPMessage_rx* LDAPClient::Receive() {
    int error = 0;
    LDAPMessage_rx* reply = LDAPMessage_rx::GetMsg(&socket, &error);
    if (error == LDAPMessage_rx::kNoReply)
        CloseAfter(socket.TimedOut() ? "a time-out" : "a read failure");
    else if (error == LDAPMessage_rx::kFormatError)
        CloseAfter("a malformed reply");
    return reply;
}

// ---- Bind ---------------------------------------------------------------------------

int LDAPClient::SimpleBind(const char* user, const char* password) {
    if (socket.state != Socket::kConnected) {
        os_print("LDAPClient::SimpleBind: socket not connected");
        return kServerDown;
    }
    const std::string fallback = password == nullptr ? LDAPSettings::BindPassword() : std::string();
    StartRequest();
    LDAPMessage_tx request(NextTxId());
    request.Add2Seq(new LDAPBindReq_tx(user, password != nullptr ? password : fallback.c_str(), 0));
    if (request.Send(&socket, 0) != 0) {
        os_print("LDAPClient::SimpleBind: failed to send bind request");
        return kServerDown;
    }
    std::unique_ptr<LDAPMessage_rx> reply(Receive());
    if (reply == nullptr)
        return kServerDown;
    // The tag must be checked before the cast below: 0x61 marks a bind response, which carries the
    // result code read there.
    if (reply->opTag != 0x61)
        return kProtocolError;
    const int code = static_cast<LDAPResult_rx*>(reply.get())->resultCode;
    if (code == kSuccess)
        bindState = kBound;
    return code;
}

int LDAPClient::Unbind() {
    // Only a bound client sends the request and closes the socket here; LDAP defines no reply to
    // an unbind, so none is read. CloseAfter resets the state, so nothing is sent after a failed
    // connection.
    if (bindState == kBound) {
        LDAPMessage_tx request(NextTxId());
        request.Add2Seq(new LDAPUnbindReq_tx());
        request.Send(&socket, 0);
        socket.Close();
    }
    bindState = kUnbound;
    return 0;
}

// ---- Search ----------------------------------------------------------------------------

int LDAPClient::Search(const char* base, int scope, const char* filter, char** attributes, int typesOnly,
                       int sizeLimit, int timeLimit, int derefAliases) {
    if (socket.state != Socket::kConnected) {
        os_print("LDAPClient::Search: socket not connected");
        bindState = kNotConnected;
        return kServerDown;
    }
    if (bindState != kBound)
        return kInsufficientAccess;
    StartRequest();
    // Draining comes before NextTxId because the old search's final result is matched against
    // messageId: under the new identifier it would look one behind, and GetNextEntry would wait
    // for a reply not yet requested.
    Flush();
    static char all[] = "*";
    char* everything[] = {all, nullptr};
    const int most = LDAPSettings::SearchSizeLimit();
    // With a configured limit of 500, a caller's 100 gives 100, while 0 and 900 both give 500.
    const int limit = sizeLimit > 0 && sizeLimit < most ? sizeLimit : most;
    auto* search = new LDAPSearchReq_tx(base, scope, derefAliases, limit, timeLimit, typesOnly, filter,
                                        attributes != nullptr ? attributes : everything);
    // A bad filter ends here with nothing of this search sent. No request owns the search object
    // yet, hence the delete.
    if (!search->IsValid()) {
        delete search;
        return kFilterError;
    }
    LDAPMessage_tx request(NextTxId());
    request.Add2Seq(search);
    if (request.Send(&socket, 0) != 0) {
        os_print("LDAPClient::Search: send failed");
        return kServerDown;
    }
    searchLimit = limit;
    searchEntries = 0;
    int result = 0;
    // When the server finds nothing and reports success, this also returns 0, and CurrentObject()
    // is then null.
    return GetNextEntry(result, 0) == 1 ? kSuccess : result;
}

int LDAPClient::GetNextEntry(int& result, int depth) {
    // Cleared first so that every exit without a new entry leaves current null, which is what ends
    // the loop in Flush.
    delete current;
    current = nullptr;
    std::unique_ptr<LDAPMessage_rx> reply(Receive());
    if (reply == nullptr) {
        result = kServerDown;
        return 0;
    }
    if (reply->opTag == 0x64) {
        if (++searchEntries > searchLimit) {
            os_print("LDAPClient::GetNextEntry more than the size limit of %d entries", searchLimit);
            CloseAfter("a search that would not end");
            result = kSizeLimitExceeded;
            return 0;
        }
        current = static_cast<LDAPSearchRes_rx*>(reply.release());
        return 1;
    }
    if (reply->opTag != 0x65) {
        result = kProtocolError;
        return 0;
    }
    result = static_cast<LDAPResult_rx*>(reply.get())->resultCode;
    const int received = reply->messageId;
    if (received == messageId)
        return 0;
    os_print("LDAPClient::GetNextEntry SEARCH_RESULT expected id %lu got %lu", static_cast<unsigned long>(messageId),
        static_cast<unsigned long>(received));
    // The left-over result of an earlier request: a few behind are skipped.
    const unsigned behind = (static_cast<unsigned>(messageId) - static_cast<unsigned>(received)) & 0x7FFFFFFFu;
    // The mask keeps the distance right across the wrap: identifier 1 against a received
    // 0x7FFFFFFF gives 2. A result from ahead, 12 against 9, gives 0x7FFFFFFD and is not skipped.
    if (depth <= kMaxRecoveryDepth && behind <= kMaxStaleDistance) {
        os_print("LDAPClient::GetNextEntry attempting synchronisation recovery");
        return GetNextEntry(result, depth + 1);
    }
    return 0;
}

void LDAPClient::Flush() {
    int result = 0;
    // Without a current entry no further search reply is expected, so nothing is read; a read
    // would wait until the deadline.
    while (current != nullptr)
        GetNextEntry(result, 0);
}

char* LDAPClient::CurrentObject() { return current != nullptr ? current->objectName.data() : nullptr; }

int LDAPClient::FirstAttribute(char*& name, char*& value) {
    return current != nullptr ? current->FirstAttribute(name, value) : 0;
}

int LDAPClient::NextAttribute(char*& name, char*& value) {
    return current != nullptr ? current->NextAttribute(name, value) : 0;
}

// ---- Updates ------------------------------------------------------------------------------

int LDAPClient::Exchange(const char* name, unsigned char expected, std::unique_ptr<ASN1Type> operation) {
    if (socket.state != Socket::kConnected) {
        os_print("LDAPClient::%s: socket not connected", name);
        return kServerDown;
    }
    StartRequest();
    Flush();
    LDAPMessage_tx request(NextTxId());
    // Ownership passes to the request here; on the earlier return the unique_ptr still frees the
    // operation.
    request.Add2Seq(operation.release());
    if (request.Send(&socket, 0) != 0) {
        os_print("LDAPClient::%s: send failed", name);
        return kServerDown;
    }
    std::unique_ptr<LDAPMessage_rx> reply(Receive());
    if (reply == nullptr)
        return kServerDown;
    // Each operation has its own response tag, 0x60 plus the response's LDAP number: 7 for modify
    // gives 0x67, 11 for delete gives 0x6B.
    if (reply->opTag != expected)
        return kProtocolError;
    const int code = static_cast<LDAPResult_rx*>(reply.get())->resultCode;
    if (code != kSuccess)
        os_print("LDAP %s: result=%d", name, code);
    return code;
}

int LDAPClient::Modify(const char* dn, const LDAPMod* mods) {
    return Exchange("Modify", 0x67, std::make_unique<LDAPModifyReq_tx>(dn, mods));
}

int LDAPClient::Add(const char* dn, const LDAPMod* attributes) {
    return Exchange("Add", 0x69, std::make_unique<LDAPAddReq_tx>(dn, attributes));
}

int LDAPClient::Delete(const char* dn) { return Exchange("Delete", 0x6B, std::make_unique<LDAPDelReq_tx>(dn)); }

int LDAPClient::ModRDN(const char* dn, const char* newRdn) {
    return Exchange("ModRDN", 0x6D, std::make_unique<LDAPModRDNReq_tx>(dn, newRdn));
}
