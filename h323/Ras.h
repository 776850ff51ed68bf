#pragma once
// Ras: an H.225.0 RAS endpoint: its UDP socket, the socket of the gatekeeper
// discovery group 224.0.1.41:1718 (McIO hands what arrives there to the same
// receive path), the decoding of each datagram and the dispatch of each
// message to its receive handler, and the encoding of what is sent. The
// gatekeeper client (RasClient) and the gatekeeper side (RasServer) derive
// from it and answer through the handlers, which are false in the base.
//
// Runs on the thread that made it (the call-control thread): the sockets
// deliver there, and the object is deleted there. It owns both sockets.

#include "kernel/OSConsole.h"
#include "kernel/OSIO.h"
#include "network/SockAddr.h"

#include <atomic>
#include <cstdint>

class Asn;
class AsyncSocket;
class OSBuf;
class Ras;
class RasMessage;

// The upper layer of the discovery-group socket.
class McIO : public OSIO {
public:
    explicit McIO(Ras* owner) : owner(owner) {}
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;

    Ras* owner;
};

class Ras : public OSIO {
public:
    static constexpr unsigned long kGroupAddress = 0xE0000129ul;  // 224.0.1.41
    static constexpr unsigned short kDiscoveryPort = 1718;
    static constexpr unsigned short kRasPort = 1719;
    // The datagram buffers of what is sent.
    static constexpr int kDatagramSize = 1500;

    // The UDP socket on the port (0: any), bound to the primary address; the
    // group socket receives as well when a port is given, else it only sends.
    explicit Ras(unsigned short port);
    ~Ras() override;
    Ras(const Ras&) = delete;
    Ras& operator=(const Ras&) = delete;

    virtual void Trace(const char* format, ...) OS_PRINTF(2, 3);
    // Dispatches by alternative; the bandwidth, location and information
    // messages and the extension alternatives are dropped.
    virtual bool RxMsg(RasMessage& message, SockAddr& from);
    // Encodes and sends: 0 sent, otherwise not (the message was not encoded
    // or the socket refused it).
    virtual int TxMsg(RasMessage& message, SockAddr& to);
    // The same to the discovery group.
    virtual int McMsg(RasMessage& message);

    virtual bool OnGRQ(RasMessage& message, SockAddr& from);
    virtual bool OnGCF(RasMessage& message, SockAddr& from);
    virtual bool OnGRJ(RasMessage& message, SockAddr& from);
    virtual bool OnRRQ(RasMessage& message, SockAddr& from);
    virtual bool OnRCF(RasMessage& message, SockAddr& from);
    virtual bool OnRRJ(RasMessage& message, SockAddr& from);
    virtual bool OnURQ(RasMessage& message, SockAddr& from);
    virtual bool OnUCF(RasMessage& message, SockAddr& from);
    virtual bool OnURJ(RasMessage& message, SockAddr& from);
    virtual bool OnARQ(RasMessage& message, SockAddr& from);
    virtual bool OnACF(RasMessage& message, SockAddr& from);
    virtual bool OnARJ(RasMessage& message, SockAddr& from);
    virtual bool OnBRQ(RasMessage& message, SockAddr& from);
    virtual bool OnBCF(RasMessage& message, SockAddr& from);
    virtual bool OnBRJ(RasMessage& message, SockAddr& from);
    virtual bool OnIRQ(RasMessage& message, SockAddr& from);
    virtual bool OnIRR(RasMessage& message, SockAddr& from);
    virtual bool OnIACK(RasMessage& message, SockAddr& from);
    virtual bool OnINAK(RasMessage& message, SockAddr& from);
    virtual bool OnDRQ(RasMessage& message, SockAddr& from);
    virtual bool OnDCF(RasMessage& message, SockAddr& from);
    virtual bool OnDRJ(RasMessage& message, SockAddr& from);
    virtual bool OnLRQ(RasMessage& message, SockAddr& from);
    virtual bool OnLCF(RasMessage& message, SockAddr& from);
    virtual bool OnLRJ(RasMessage& message, SockAddr& from);
    // Reads the H.221 identifier and ignores the message: false.
    virtual bool OnNSM(RasMessage& message, SockAddr& from);
    virtual bool OnXRS(RasMessage& message, SockAddr& from);
    virtual bool OnRIP(RasMessage& message, SockAddr& from);
    virtual bool OnRAI(RasMessage& message, SockAddr& from);
    virtual bool OnRAC(RasMessage& message, SockAddr& from);
    virtual bool OnSCI(RasMessage& message, SockAddr& from);
    virtual bool OnSCR(RasMessage& message, SockAddr& from);
    virtual bool OnZentravoxMessage(int operation, Asn& argument, SockAddr& from);

    // A received datagram (from is a sockaddr_in); the buffer is released.
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    // The port of the UDP socket, 0 when it could not be opened.
    unsigned short LocalPort() const;
    // True when the UDP socket is open.
    bool IsOpen() const;

    // Above 0, every message sent and received is traced and printed.
    static std::atomic<int> msgTrace;
    // Progress traces of the client, the registrations and the gatekeeper side.
    static std::atomic<bool> infoTrace;
    // When set, sees every datagram: direction 0 received, 1 sent.
    static void (*Log)(int direction, OSBuf* buf);

protected:
    int SendToNetwork(RasMessage& message, SockAddr& to);
    int MulticastToNetwork(RasMessage& message);
    // The encoded message in a new buffer, null (traced) when it does not encode.
    OSBuf* Encode(RasMessage& message, const char* where, SockAddr* to);

    AsyncSocket* socket = nullptr;
    AsyncSocket* mcSocket = nullptr;
    McIO mcIO;
    unsigned short port = 0;
};
