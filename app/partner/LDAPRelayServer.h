#pragma once
// LDAPRelayServer: the listener through which this station's directory
// sessions reach the PBX directory over its partner link, for a station
// that works as the partner of another and may not reach the directory
// itself. It listens on a port of the loopback address only, points every
// directory session made from then on at that port, and makes an LDAPRelay
// for each connection it accepts.
//
// Made and deleted by the partner client link on the call-control thread,
// on which its accepts run. It owns its listening socket; the relays it
// made end with it.

class AsyncSocket;
class OSObj;
class POTSPartner;

class LDAPRelayServer {
public:
    // port 0: any free port.
    LDAPRelayServer(POTSPartner* link, unsigned short port);
    ~LDAPRelayServer();
    LDAPRelayServer(const LDAPRelayServer&) = delete;
    LDAPRelayServer& operator=(const LDAPRelayServer&) = delete;

    // The port listened on; 0 when there is no listener.
    unsigned short GetPort() const { return port; }

private:
    static void _OnIncomingConnection(OSObj* self, void* accepted, unsigned long);

    POTSPartner* const link;
    AsyncSocket* socket = nullptr;
    unsigned short port = 0;
};
