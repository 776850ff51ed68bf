/*
 * Forwards each call from layer 1 to the multiplexer: data and datagrams both go to
 * PhysDataIndication, a datagram's two addresses being dropped, while Service goes straight to the
 * multiplexer's peer.
 */
#include "q921/PhysSap.h"

#include "q921/Q921Multiplex.h"

int PhysSap::DataIndication(OSBuf* buf) { return multiplexer->PhysDataIndication(buf); }

int PhysSap::DatagramIndication(OSBuf* buf, void*, void*) { return multiplexer->PhysDataIndication(buf); }

int PhysSap::ConnectIndication(OSIOAddress* addr) { return multiplexer->PhysConnectIndication(addr); }

int PhysSap::DisconnectIndication(OSIOReason reason, int value) {
    return multiplexer->PhysDisconnectIndication(reason, value);
}

int PhysSap::Service(OSIOParam* p) { return multiplexer->Peer()->Service(p); }
