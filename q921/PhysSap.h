#pragma once
// PhysSap: the face of a Q.921 multiplexer towards layer 1. It is bound to
// the D-channel layer below and hands what that layer delivers (whole frames
// from the address field on, line up and down, service parameters) to its
// multiplexer. Made, owned and deleted by the multiplexer, on its thread.

#include "kernel/OSIO.h"

class Q921Multiplex;

class PhysSap : public OSIO {
public:
    explicit PhysSap(Q921Multiplex* multiplexer) : multiplexer(multiplexer) {}

    int DataIndication(OSBuf* buf) override;
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    // Goes to the multiplexer's upper layer.
    int Service(OSIOParam* p) override;

    Q921Multiplex* multiplexer;
};
