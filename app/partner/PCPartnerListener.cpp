/*
 * Listens on the partner port and makes a PCPartner for each accepted connection. The constructor
 * sets up the socket and the retry timer and then calls Listen; a failure there closes the socket
 * and arms the timer, whose callback calls Listen again. The list of links is filled on accept and
 * emptied by Forget or by the destructor.
 */
#include "app/partner/PCPartnerListener.h"

#include "app/call/PhoneAppServices.h"
#include "app/partner/PCPartner.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"
#include "network/SSLInfo.h"

#include <sys/socket.h>

ListenerLimits PCPartnerListener::limits{16, 4, 30000};

PCPartnerListener::PCPartnerListener(PhoneAppServices* app, int port, bool secure)
    : app(app), port(port), secure(secure), socket(new AsyncSocket(true)),
      pending(std::make_shared<PendingConnections>("PCPartnerListener", limits)) {
    // The TLS and pending settings are in place before Listen, so that the first connection
    // accepted already falls under them.
    socket->tls_wanted = secure;
    socket->LimitPending(pending);
    if (secure && global_partnerClientCertificates)
        socket->tls_accept_options = SSLInfo::kRequireClientCert;
    retryTimer = new OSTimerTrigger(kRetryMs, 1);
    // The OSObj pointer only carries this object's address; _Retry casts it back to the same type
    // before using it.
    retryTimer->SetCallback(_Retry, reinterpret_cast<OSObj*>(this), nullptr, 0);
    Listen();
}

PCPartnerListener::~PCPartnerListener() {
    os_print("PCPartnerListener daemon closing");
    // The timer goes first, since its callback would call Listen on the socket freed next.
    delete retryTimer;
    AsyncSocket::Free(socket);
    // Links still alive end with the listener, on the thread they run on.
    while (auto* link = dynamic_cast<PCPartner*>(links.FirstObject())) {
        // Taken off the list before it is deleted, so that each pass finds another first link and
        // the loop ends.
        links.Remove(link);
        link->ForgetListener();
        delete link;
    }
}

unsigned short PCPartnerListener::LocalPort() const { return socket->LocalPort(); }

void PCPartnerListener::Forget(PCPartner* link) { links.Remove(link); }

void PCPartnerListener::Listen() {
    // After a failure the socket was closed, so a retry creates it anew before listening.
    if (socket->descriptor.load() < 0) {
        const int created = socket->Create(SOCK_STREAM, static_cast<unsigned short>(port), 0, true);
        if (created != 0) {
            os_print("PCPartnerListener Create socket FAILED on port %d with %d", port, created);
            socket->Close();
            retryTimer->SetTimer(kRetryMs);
            return;
        }
    }
    const int result = socket->Listen(_OnIncomingConnection, this);
    if (result != 0) {
        os_print("PCPartnerListener listen FAILED on port %d with %d", port, result);
        socket->Close();
        retryTimer->SetTimer(kRetryMs);
        return;
    }
    listening = true;
    os_print("PCPartnerListener daemon started on port %d%s", port, secure ? " (TLS)" : "");
}

void PCPartnerListener::_Retry(OSObj* self, void*, unsigned long) {
    reinterpret_cast<PCPartnerListener*>(self)->Listen();
}

void PCPartnerListener::_OnIncomingConnection(OSObj* self, void* accepted, unsigned long) {
    reinterpret_cast<PCPartnerListener*>(self)->OnIncomingConnection(static_cast<AsyncSocket*>(accepted));
}

void PCPartnerListener::OnIncomingConnection(AsyncSocket* accepted) {
    auto* link = new PCPartner(app, accepted, this);
    links.Append(link);
    os_print("PCPartnerListener::OnIncomingConnection - new connection from %s:%u", accepted->RemoteIPText(),
             accepted->RemotePort());
}
