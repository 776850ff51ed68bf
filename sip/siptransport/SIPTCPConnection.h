#pragma once
// SIPTCPConnection: one TCP connection of the SIP transport, accepted by the
// listener or opened to send. It frames what arrives into messages
// (SIPStreamFramer) for the transport, answers a keep-alive ping (an empty
// line pair on an idle stream) with one line end, and closes the connection
// on a stream it cannot frame. Owned by the transport's connection list;
// owns its socket. Call-control thread.

#include "kernel/OSIO.h"
#include "sip/sipdata/SIPData.h"
#include "sip/siptransport/SIPStreamFramer.h"

#include <cstdint>
#include <vector>

class AsyncSocket;
class SIPTransportReceiver;
class SIPTransport;

class SIPTCPConnection : public OSIO {
public:
    // An accepted socket: bound and acknowledged here.
    SIPTCPConnection(SIPTransport* transport, AsyncSocket* socket, unsigned long address, unsigned short port);
    // An outgoing connection to address and port (host order), connecting.
    SIPTCPConnection(SIPTransport* transport, unsigned long address, unsigned short port, unsigned long local);
    ~SIPTCPConnection() override;

    // Sends the bytes (they wait while the connection comes up); 0 or a
    // transport send result. A failing connect is reported to every
    // transaction that sent on it meanwhile.
    int Send(OSBuf* buf, SIPTransportReceiver* transaction);
    // Closes the socket; the transport then deletes the connection.
    void Close();

    int DataIndication(OSBuf* buf) override;
    int DataExpeditedIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;

    unsigned long Address() const { return address_; }
    unsigned short Port() const { return port_; }
    const SIPData& AddressText() const { return addressText_; }
    const SIPData& PortText() const { return portText_; }
    bool Closed() const { return closed_; }
    // os_clock() of the last bytes in either direction.
    uint32_t LastActive() const { return lastActive_; }
    // os_clock() when the bytes of a message still incomplete began; valid
    // while HasPartial().
    bool HasPartial() const { return framer_.HasPartial(); }
    uint32_t PartialSince() const { return partialSince_; }
    // Forgets a message that stayed incomplete too long.
    void DropPartial();

private:
    void Receive(OSBuf* buf, bool keepAlive);
    void SetTexts();

    SIPTransport* transport_;
    AsyncSocket* socket_;
    unsigned long address_;
    unsigned short port_;
    SIPData addressText_;
    SIPData portText_;
    SIPStreamFramer framer_;
    bool connected_ = false;
    bool closed_ = false;
    uint32_t lastActive_ = 0;
    uint32_t partialSince_ = 0;
    // Transactions that sent before the connection came up.
    std::vector<SIPTransportReceiver*> waiting_;
};
