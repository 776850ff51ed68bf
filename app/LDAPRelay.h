#pragma once
// LDAPRelay: one directory connection carried over a partner link. On the
// station that serves the link, a client's open message makes a relay that
// connects to this station's own directory server; every block the server
// sends goes back to the client as a data message, and either end's close
// ends the relay.
//
// Relays are keyed by their link and the client's session id, so that two
// clients' sessions never meet. A link gets relays only while it is logged
// in, at most kMaxPerLink at a time, and only to the directory server and
// port this station is configured with: an open naming anything else is
// answered with a close. A link's relays end with it (CloseLink).
//
// Runs on the call-control thread with the links: the relay list, the
// relays and their sockets are touched only there. A relay owns its socket
// and its sender.

#include "kernel/OSIO.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class AsyncSocket;
class OSObj;
class OSTimerTrigger;
class PCPartner;

// Where a relay's messages to the other station go.
class LDAPRelayPartner {
public:
    virtual ~LDAPRelayPartner() = default;
    // One relay message (operation, session id, bytes); the buffer is taken.
    virtual void SendFrame(OSBuf* buf) = 0;
};

// Through the link of this station's partner server, as type-2 frames.
class LDAPRelayPCPartner : public LDAPRelayPartner {
public:
    explicit LDAPRelayPCPartner(PCPartner* link) : link(link) {}
    void SendFrame(OSBuf* buf) override;

private:
    PCPartner* const link;
};

class LDAPRelay : public OSIO {
public:
    enum Operation : unsigned char { kOpen = 0, kClose = 1, kData = 2 };
    // The message header: operation and big-endian session id.
    static constexpr size_t kHeader = 5;
    static constexpr int kMaxPerLink = 8;

    // Connects to host and port for the link's session.
    LDAPRelay(PCPartner* link, uint32_t sessionId, const std::string& host, unsigned short port);
    ~LDAPRelay() override;

    int DataIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;

    // Hands bytes to the relay's socket.
    void Receive(const unsigned char* data, size_t len);

    // A type-2 frame that the link received from its client.
    static void ReceiveFromPartner(const unsigned char* data, size_t len, PCPartner* link);
    static LDAPRelay* FindRelay(const PCPartner* link, uint32_t sessionId);
    static int Relays(const PCPartner* link);
    // The relays alive, ended ones included.
    static int Count();
    // Ends every relay of the link without telling the client.
    static void CloseLink(const PCPartner* link);
    // Ends every relay.
    static void CloseAll();

    // The message: operation, session id, then len bytes of data.
    static OSBuf* Message(Operation op, uint32_t sessionId, const unsigned char* data, size_t len);

private:
    static void Open(PCPartner* link, uint32_t sessionId, const unsigned char* text, size_t len);
    // Whether host and port are this station's directory server.
    static bool Allowed(const std::string& host, unsigned short port);
    static void SendClose(LDAPRelayPartner& sender, uint32_t sessionId);
    static void _Delete(OSObj* self, void*, unsigned long);

    const PCPartner* const link;
    std::unique_ptr<LDAPRelayPartner> sender;
    AsyncSocket* socket = nullptr;
    const uint32_t sessionId;
    // Set once the relay ends; it is deleted by a timer, not inside the
    // socket's callback.
    bool ended = false;
    OSTimerTrigger* deleteTimer = nullptr;
};
