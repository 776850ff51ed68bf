/*
 * Keeps trying to open a TCP listening socket and passes its connections to the transport. The
 * constructor makes the first attempt; each failure throws the socket away and sets the timer,
 * whose callback tries again. A non-null socket_ means listening and ends the attempts.
 */
#include "sip/siptransport/SIPListener.h"

#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransport/SIPTransport.h"

#include <sys/socket.h>

SIPListener::SIPListener(SIPTransport* transport, unsigned short port, unsigned long address)
    : transport_(transport), port_(port), address_(address), retry_(new OSTimerTrigger(kRetryMs, 1)) {
    retry_->SetCallback(OnRetryTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
    // Comes after retry_ is set up, since a failed first attempt already needs the timer.
    AttemptListen();
}

SIPListener::~SIPListener() {
    SIPStackServices::Trace(1, "SIPListener::~SIPListener daemon closing\n");
    retry_->Cancel();
    delete retry_;
    if (socket_ != nullptr) {
        socket_->UnBind();
        AsyncSocket::Free(socket_);
    }
}

void SIPListener::OnRetryTimer(OSObj* self, void*, unsigned long) {
    reinterpret_cast<SIPListener*>(self)->AttemptListen();
}

void SIPListener::AttemptListen() {
    if (socket_ != nullptr)
        return;
    // Stays local until Listen succeeds, so Listening() never reports a half-opened socket.
    auto* socket = new AsyncSocket();
    socket->Bind(this);
    int result = socket->Create(SOCK_STREAM, port_, address_, true);
    if (result != 0) {
        SIPStackServices::Trace(0, "SIPListener::AttemptListen Create socket FAILED on port %d with %d\n", port_,
                                result);
    } else if ((result = socket->Listen(OnIncomingConnection, this)) != 0) {
        SIPStackServices::Trace(0, "SIPListener::AttemptListen listen FAILED on port %d with %d\n", port_, result);
    } else {
        socket_ = socket;
        // Asked for port 0, port_ now holds the port the system chose.
        port_ = socket->LocalPort();
        SIPStackServices::Trace(1, "SIPListener::AttemptListen daemon started on port %d\n", port_);
        return;
    }
    // Reached when either Create or Listen failed; the next attempt starts with a new socket.
    socket->UnBind();
    AsyncSocket::Free(socket);
    retry_->SetTimer(kRetryMs);
}

void SIPListener::OnIncomingConnection(OSObj* self, void* socket, unsigned long) {
    reinterpret_cast<SIPListener*>(self)->transport_->Accepted(static_cast<AsyncSocket*>(socket));
}
