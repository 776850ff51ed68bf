#include "app/partner/LDAPRelayServer.h"

#include "app/partner/LDAPRelay.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPSession.h"
#include "network/AsyncSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

LDAPRelayServer::LDAPRelayServer(POTSPartner* link, unsigned short wanted) : link(link) {
    socket = new AsyncSocket(true);
    // Loopback only: the port carries this station's directory logins.
    const int created = socket->Create(SOCK_STREAM, wanted, INADDR_LOOPBACK, true);
    const int listening = created == 0 ? socket->Listen(_OnIncomingConnection, this) : -1;
    if (created != 0 || listening != 0) {
        os_print("LDAPRelayServer::LDAPRelayServer - no listener on port %u (%d, %d)", wanted, created, listening);
        AsyncSocket::Free(socket);
        socket = nullptr;
        return;
    }
    port = socket->LocalPort();
    os_print("LDAPRelayServer::LDAPRelayServer started on port %u", port);
    LDAPSession::SetProxy("127.0.0.1", port);
}

LDAPRelayServer::~LDAPRelayServer() {
    if (socket != nullptr) {
        AsyncSocket::Free(socket);
        // A session made later must not send its login to a port that
        // nobody here listens on any more.
        LDAPSession::SetProxy(nullptr, 0);
    }
    LDAPRelay::CloseLink(link);
}

void LDAPRelayServer::_OnIncomingConnection(OSObj* self, void* accepted, unsigned long) {
    auto* server = reinterpret_cast<LDAPRelayServer*>(self);
    new LDAPRelay(server->link, static_cast<AsyncSocket*>(accepted));
}
