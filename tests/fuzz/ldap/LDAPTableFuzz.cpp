// Search results as a directory server sends them, into the table view:
// a session binds to a server on 127.0.0.1 that answers the bind and then
// sends the input as the replies to everything that follows, and closes.
// The search's entries are fetched into a table, which is copied, sorted,
// searched, printed and written back (modify, add, delete) through the
// same session, whose requests are answered by what is left of the input.

#include "kernel/KernelCfg.h"
#include "ldap/LDAPField.h"
#include "ldap/LDAPMessage_tx.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"
#include "ldap/LDAPTable.h"
#include "tests/fuzz/FuzzConsole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

int Listen(unsigned short& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    port = ntohs(address.sin_port);
    return fd;
}

bool SendAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        p += static_cast<size_t>(sent);
        n -= static_cast<size_t>(sent);
    }
    return true;
}

std::vector<unsigned char> BindAccepted() {
    LDAPMessage_tx message(1);
    message.Add2Seq(new LDAPResult_tx(0x61, 0, "", ""));
    std::vector<unsigned char> bytes(static_cast<size_t>(message.Length()));
    message.Encode(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// One connection: the bind's answer and the input, then the end of what
// the server sends; what the client sends is read until it closes.
void Serve(int listener, const std::vector<unsigned char>& replies) {
    // The session connects before anything else; a connect that failed
    // leaves nothing to accept.
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1)
        return;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        return;
    static const std::vector<unsigned char> bound = BindAccepted();
    if (SendAll(fd, bound.data(), bound.size()) && SendAll(fd, replies.data(), replies.size()))
        shutdown(fd, SHUT_WR);
    unsigned char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
}

void UseTable(LDAPSession& session) {
    LDAPTable table;
    if (session.Search("o=fuzz", 2, "(objectclass=*)", nullptr, 0, 0, 0, 0) != 0)
        return;
    table.Fetch(session, true, true);
    LDAPTable copy(table);
    copy += table;
    for (const char* key : {"cn", "+$cn", "-telephoneNumber", "+:dateTime", "$dn"})
        copy.Sort(key);
    if (table.GetRowCount() > 0) {
        const LDAPRow& first = table[0];
        table.Find("dn", first["dn"]);
        table.Find("cn", first["cn"]);
    }
    table.Rename("cn", "name");
    table.Print();
    table.Modify(session);
    table.Add(session);
    table.Delete(session);
    if (LDAPRow* row = table.At(0))
        row->ModifyCN(session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned short port = 0;
    static const int listener = [] {
        DiscardingConsole::Install();
        os_startup(nullptr, 0, nullptr);
        const int fd = Listen(port);
        LDAPSettings::SetDefaultServer("127.0.0.1");
        LDAPSettings::SetPort(port);
        LDAPSettings::SetDefaultUserName("cn=fuzz");
        LDAPSettings::SetDefaultPassword("fuzz");
        // A table holds at most this many rows, however many entries come.
        LDAPSettings::SetSearchSizeLimit(200);
        return fd;
    }();
    if (size > 65536)
        return 0;
    const std::vector<unsigned char> replies(data, data + size);
    std::thread server([&replies] { Serve(listener, replies); });
    try {
        LDAPSession session(static_cast<LDAPSession*>(nullptr));
        UseTable(session);
    } catch (const LDAPSessionError&) {
    }
    server.join();
    return 0;
}
