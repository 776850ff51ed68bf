/*
 * Wraps one datagram socket between the transport and the network. The constructor binds this
 * object as the socket's receiver and opens it; arriving datagrams then come in through
 * DatagramIndication and go on to the transport, while Send takes the opposite way.
 */
#include "sip/siptransport/SIPUDPIO.h"

#include "kernel/OSBuf.h"
#include "network/AsyncSocket.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransport/SIPTransport.h"

#include <sys/socket.h>

SIPUDPIO::SIPUDPIO(SIPTransport* transport, unsigned short port, unsigned long address)
    : transport_(transport), socket_(new AsyncSocket()), port_(port) {
    SIPStackServices::Trace(1, "SIPUDPIO::SIPUDPIO new 'listen' socket for port %d\n", port);
    socket_->Bind(this);
    int result = socket_->Create(SOCK_DGRAM, port, address, false);
    opened_ = result == 0;
    if (!opened_) {
        SIPStackServices::Trace(0, "SIPUDPIO::SIPUDPIO socket for port %d FAILED with %d\n", port, result);
        return;
    }
    socket_->SetBigBuffers(true);
    // For port 0 this replaces the 0 with the real port, which DatagramIndication passes on with
    // each datagram.
    port_ = socket_->LocalPort();
}

SIPUDPIO::~SIPUDPIO() {
    // Unbinding comes first, so that the socket no longer refers to this object when it is given
    // up.
    socket_->UnBind();
    AsyncSocket::Free(socket_);
}

int SIPUDPIO::Send(OSBuf* buf, const sockaddr_in& to) {
    if (!opened_) {
        // The buffer is consumed on this path too, so the caller must not use it after Send.
        buf->Free();
        return SIPTransport::kNoSocket;
    }
    SockAddr destination(reinterpret_cast<const sockaddr*>(&to));
    return socket_->DatagramIndication(buf, nullptr, &destination);
}

int SIPUDPIO::DatagramIndication(OSBuf* buf, void* from, void*) {
    if (buf == nullptr)
        return 0;
    sockaddr_in source{};
    if (from != nullptr)
        source = static_cast<SockAddr*>(from)->In();
    // The buffer is released right after this call, so the transport must copy whatever it keeps.
    transport_->DatagramReceived(buf->data, buf->length, source, port_);
    buf->Free();
    return 0;
}
