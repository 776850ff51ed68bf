/*
 * Passes buffers between an RTP endpoint and its sockets through one access point per socket.
 * Outgoing packets go from ReceiveFromParent to the peer of the fitting access point; incoming
 * datagrams enter at DatagramIndication and reach the endpoint with their local port in host
 * order. The bind methods keep either one shared access point or a data and control pair, and
 * setting up one arrangement removes the other.
 */
#include "rtp/StreamInterface.h"

#include "kernel/OSBuf.h"
#include "rtp/RTPEndPoint.h"

#include <arpa/inet.h>

int StreamAccessPoint::DataIndication(OSBuf* buf) {
    // Port 0 stands for data that came without a port, which ReceiveFromStream frees.
    if (buf != nullptr)
        stream->ReceiveFromStream(buf, 0);
    return 0;
}

int StreamAccessPoint::DatagramIndication(OSBuf* buf, void*, void*) {
    if (buf != nullptr)
        stream->ReceiveFromStream(buf, ntohs(buf->localPort));
    return 0;
}

StreamInterface::StreamInterface(RTPEndPoint* owner, uint32_t localRtpAddress, uint16_t localRtpPortNumber,
                                 uint32_t localRtcpAddress, uint16_t localRtcpPortNumber, uint16_t session)
    : session(session), owner(owner) {
    localRtp.store(localRtpAddress);
    localRtpPort.store(localRtpPortNumber);
    localRtcp.store(localRtcpAddress);
    localRtcpPort.store(localRtcpPortNumber);
    rtcpPort.store(localRtcpPortNumber);
}

StreamInterface::~StreamInterface() {
    delete data;
    delete control;
    delete both;
}

void StreamInterface::Replace(StreamAccessPoint*& point, OSIO* socket, StreamInterface* stream) {
    delete point;
    point = nullptr;
    // A null socket only unbinds: the old access point is gone and none takes its place.
    if (socket == nullptr)
        return;
    point = new StreamAccessPoint(stream);
    point->Bind(socket);
}

void StreamInterface::BindData(OSIO* socket) {
    delete both;
    both = nullptr;
    Replace(data, socket, this);
}

void StreamInterface::BindControl(OSIO* socket) {
    delete both;
    both = nullptr;
    Replace(control, socket, this);
}

void StreamInterface::BindBoth(OSIO* socket) {
    delete data;
    delete control;
    data = control = nullptr;
    Replace(both, socket, this);
}

int StreamInterface::ReceiveFromParent(OSBuf* buf, bool isControl) {
    if (buf == nullptr)
        return 0;
    // The shared socket carries RTP and RTCP alike, and this path does not wait for remoteRtp to
    // be set.
    if (both != nullptr)
        return both->Peer()->DataIndication(buf);
    StreamAccessPoint* point = isControl ? control : data;
    if (remoteRtp.load() == 0 || point == nullptr) {
        buf->Free();
        return 0;
    }
    // The sockets are connected to the far end, so a datagram needs no address.
    return point->Peer()->DatagramIndication(buf, nullptr, nullptr);
}

void StreamInterface::ReceiveFromStream(OSBuf* buf, unsigned short port) {
    if (port == 0) {
        buf->Free();
        return;
    }
    owner->ReceiveFromStream(buf, port);
}
