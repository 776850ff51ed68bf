#pragma once
// OSIO: the base of every transport and protocol layer. Layers are joined in
// pairs and hand message buffers to each other through DataIndication, so any
// layer can sit on any other: a layer passes received data to its peer, and a
// user sends by calling DataIndication on the layer below it. The buffer's
// ownership passes with the call. A layer lives on the thread that owns it;
// handing data to another thread goes through a queue and a queue trigger.
// An unbound layer's peer is OSNullIO, which releases what it is given.
// Every operation a layer does not support returns 4.

#include "kernel/OSLink.h"

#include <string>

class OSBuf;

// A typed parameter of Configure and Service.
class OSIOParam {
public:
    virtual int Type() = 0;
    virtual ~OSIOParam();
};

// Kind 0: an address as text, copied at construction (empty for null).
class OSIOAddress : public OSIOParam {
public:
    explicit OSIOAddress(const char* text) : address(text != nullptr ? text : "") {}
    int Type() override { return 0; }

    std::string address;
};

class OSIO : public OSListObj {
public:
    // Why the connection below went away; set by the transports.
    enum OSIOReason : int {
        ReasonNone = 0,
        ReasonConnectFailed = 3,
        ReasonError = 4,       // the value carries the error
        ReasonClosed = 5,      // orderly close
    };
    // Line-control signals, one bit each.
    using OSIOModem = unsigned int;

    static constexpr int kNotSupported = 4;

    OSIO();
    // As UnBind.
    ~OSIO() override;
    OSIO(const OSIO&) = delete;
    OSIO& operator=(const OSIO&) = delete;

    // Releases the buffer.
    virtual int DataIndication(OSBuf* buf);
    // DataIndication of this layer.
    virtual int DataExpeditedIndication(OSBuf* buf);
    // One datagram with its source and destination socket addresses;
    // DataIndication of this layer.
    virtual int DatagramIndication(OSBuf* buf, void* from, void* to);
    virtual int ConnectIndication(OSIOAddress* addr);
    virtual int DisconnectIndication(OSIOReason reason, int value);
    virtual int Configure(OSIOParam* p);
    virtual int SetModem(OSIOModem m);
    // Stores 0x73.
    virtual int GetModem(OSIOModem& m);
    // Stores null.
    virtual int RecoverBuffer(OSBuf** pbuf);
    virtual int Service(OSIOParam* p);
    // Joins two layers both ways.
    virtual void Bind(OSIO* other);
    // Undoes Bind: the peer, when it is still bound to this layer, and this
    // layer both go back to OSNullIO.
    virtual void UnBind();
    // Sets or drops this layer's peer, one way.
    virtual void Attach(OSIO* other);
    virtual void Detach();

    OSIO* Peer() const { return peer; }

protected:
    OSIO* peer;
};

// The layer of every unbound layer: its peer is itself. Never destroyed.
extern OSIO& OSNullIO;
