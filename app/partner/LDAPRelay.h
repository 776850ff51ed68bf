#pragma once
// LDAPRelay: one directory connection carried over a partner link, as open,
// close and data messages (operation, big-endian session id, bytes) in
// type-2 frames.
//
// On the station that is the partner of another (the accepted side), the
// relay is made for each connection that a directory session of this
// station opens to the relay listener (LDAPRelayServer): it reads the
// directory client's first text (a length byte, then "host:port"), sends
// it as the open message of a new session id and forwards every further
// byte. On the station that serves the link (the connecting side), a
// client's open message makes a relay that connects to this station's own
// directory server; every block the server sends goes back as a data
// message. Either end's close ends the relay.
//
// Relays are keyed by their link and the session id, so that two clients'
// sessions never meet. The serving side makes relays only for logged-in
// links, at most kMaxPerLink at a time, and only to the directory server and
// port this station is configured with: an open naming anything else is
// answered with a close. A link's relays end with it (CloseLink).
//
// Runs on the call-control thread with the links: the relay list, the
// relays and their sockets are touched only there. A relay owns its socket
// and its sender.

#include "app/partner/LDAPRelayMessage.h"
#include "app/partner/LDAPRelayPreamble.h"
#include "kernel/OSIO.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class AsyncSocket;
class OSObj;
class OSTimerTrigger;
class PCPartner;
class POTSPartner;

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

// Through this station's link to the station it is the partner of.
class LDAPRelayPOTSPartner : public LDAPRelayPartner {
public:
    explicit LDAPRelayPOTSPartner(POTSPartner* link) : link(link) {}
    void SendFrame(OSBuf* buf) override;

private:
    POTSPartner* const link;
};

class LDAPRelay : public OSIO {
public:
    using Operation = LDAPRelayMessage::Operation;
    static constexpr Operation kOpen = LDAPRelayMessage::kOpen;
    static constexpr Operation kClose = LDAPRelayMessage::kClose;
    static constexpr Operation kData = LDAPRelayMessage::kData;
    static constexpr size_t kHeader = LDAPRelayMessage::kHeader;
    static constexpr size_t kPiece = LDAPRelayMessage::kPiece;
    static constexpr int kMaxPerLink = 8;

    // Connecting side: connects to host and port for the link's session.
    LDAPRelay(PCPartner* link, uint32_t sessionId, const std::string& host, unsigned short port);
    // Accepted side: a directory connection of this station, with the next
    // session id.
    LDAPRelay(POTSPartner* link, AsyncSocket* accepted);
    ~LDAPRelay() override;

    int DataIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;

    // Hands bytes to the relay's socket.
    void Receive(const unsigned char* data, size_t len);
    uint32_t SessionId() const { return sessionId; }

    // A type-2 frame that the link received from its client.
    static void ReceiveFromPartner(const unsigned char* data, size_t len, PCPartner* link);
    // A type-2 frame that this station's link received from its server.
    static void ReceiveFromPartner(const unsigned char* data, size_t len, POTSPartner* link);
    static LDAPRelay* FindRelay(const void* link, uint32_t sessionId);
    static int Relays(const void* link);
    // The relays alive, ended ones included.
    static int Count();
    // Ends every relay of the link without telling the other station.
    static void CloseLink(const void* link);
    // Ends every relay.
    static void CloseAll();

private:
    static void Open(PCPartner* link, uint32_t sessionId, const unsigned char* text, size_t len);
    // Whether host and port are this station's directory server.
    static bool Allowed(const std::string& host, unsigned short port);
    static void SendClose(LDAPRelayPartner& sender, uint32_t sessionId);
    static void _Delete(OSObj* self, void*, unsigned long);
    // Close or data for the link's session; anything else dropped.
    static void Dispatch(const void* link, const LDAPRelayMessage& message);
    void SendData(const unsigned char* data, size_t len);
    // Sends a relay message; none (no buffer for it) ends the relay.
    void Forward(OSBuf* message);
    void NoBuffer();

    const void* const link;
    std::unique_ptr<LDAPRelayPartner> sender;
    const bool accepted;
    AsyncSocket* socket = nullptr;
    const uint32_t sessionId;
    LDAPRelayPreamble preamble;
    // Set once the relay ends; it is deleted by a timer, not inside the
    // socket's callback.
    bool ended = false;
    OSTimerTrigger* deleteTimer = nullptr;

    // Session ids of this station's own directory connections.
    static uint32_t nextSessionId;
};
