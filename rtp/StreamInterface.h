#pragma once
// StreamInterface: the network side of an RTP endpoint. Access points bind it
// to the stream's RTP socket (data) and RTCP socket (control), or to one
// socket carrying both; it sends the endpoint's packets through them and
// hands what the sockets receive, with the local port it came in on, to the
// endpoint. It also holds the addresses, codec and telephone-event payload
// type the endpoint is configured with.
//
// Threads: sending runs on the thread that delivers frames, receiving on the
// sockets' threads, configuration on the call-control thread; the addresses
// and settings are atomics so each may be read anywhere. The access points
// are made and deleted on the call-control thread before the sockets serve
// and after they were freed. Owned by its endpoint.

#include "kernel/OSIO.h"

#include <atomic>
#include <cstdint>

class RTPEndPoint;
class StreamInterface;

// The adapter between one socket and the stream interface. Owned by the
// stream interface.
class StreamAccessPoint : public OSIO {
public:
    explicit StreamAccessPoint(StreamInterface* stream) : stream(stream) {}
    // Data without a datagram's local port is dropped.
    int DataIndication(OSBuf* buf) override;
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    int ConnectIndication(OSIOAddress*) override { return 0; }
    int DisconnectIndication(OSIOReason, int) override { return 0; }

    StreamInterface* const stream;
};

class StreamInterface : public OSIO {
public:
    StreamInterface(RTPEndPoint* owner, uint32_t localRtp, uint16_t localRtpPort, uint32_t localRtcp,
                    uint16_t localRtcpPort, uint16_t session);
    ~StreamInterface() override;

    // A packet of the endpoint for the network: RTCP when control is set.
    // Freed when it cannot go.
    int ReceiveFromParent(OSBuf* buf, bool control);
    // A datagram from a socket, with the local port it arrived on.
    void ReceiveFromStream(OSBuf* buf, unsigned short port);

    void BindData(OSIO* socket);
    void BindControl(OSIO* socket);
    void BindBoth(OSIO* socket);

    // Addresses in host order.
    std::atomic<uint32_t> localRtp{0}, remoteRtp{0}, localRtcp{0}, remoteRtcp{0};
    std::atomic<uint16_t> localRtpPort{0}, remoteRtpPort{0}, localRtcpPort{0}, remoteRtcpPort{0};
    std::atomic<uint32_t> bytesPerPacket{240};
    std::atomic<uint16_t> codec{1};
    std::atomic<uint16_t> telephoneEventPt{101};
    std::atomic<unsigned long> lastConferenceSessid{0};
    const uint16_t session;
    // Datagrams arriving on this local port are RTCP.
    std::atomic<uint16_t> rtcpPort{0};

private:
    static void Replace(StreamAccessPoint*& point, OSIO* socket, StreamInterface* stream);

    StreamAccessPoint* data = nullptr;
    StreamAccessPoint* control = nullptr;
    StreamAccessPoint* both = nullptr;
    RTPEndPoint* const owner;
};
