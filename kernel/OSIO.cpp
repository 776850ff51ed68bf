/*
 * Supplies the default behaviour of a layer: data is released, other requests are refused, and the
 * peer pointer is kept non-null by pointing it at the null layer. Bind and UnBind work on both
 * sides through the one-way Attach and Detach.
 */
#include "kernel/OSIO.h"

#include "kernel/NoDestructor.h"
#include "kernel/OSBuf.h"

namespace {
NoDestructor<OSIO> null_layer;
}  // namespace

OSIO& OSNullIO = null_layer.value;

OSIOParam::~OSIOParam() = default;

OSIO::OSIO() : peer(&OSNullIO) {}

OSIO::~OSIO() { OSIO::UnBind(); }

int OSIO::DataIndication(OSBuf* buf) {
    if (buf != nullptr)
        buf->Free();
    return kNotSupported;
}

// Goes through the virtual DataIndication, so a layer that overrides only that one receives
// expedited data too; datagrams take the same path.
int OSIO::DataExpeditedIndication(OSBuf* buf) { return DataIndication(buf); }

int OSIO::DatagramIndication(OSBuf* buf, void*, void*) { return DataIndication(buf); }

int OSIO::ConnectIndication(OSIOAddress*) { return kNotSupported; }

int OSIO::DisconnectIndication(OSIOReason, int) { return kNotSupported; }

int OSIO::Configure(OSIOParam*) { return kNotSupported; }

int OSIO::SetModem(OSIOModem) { return kNotSupported; }

int OSIO::GetModem(OSIOModem& m) {
    m = 0x73;
    return kNotSupported;
}

int OSIO::RecoverBuffer(OSBuf** pbuf) {
    if (pbuf != nullptr)
        *pbuf = nullptr;
    return kNotSupported;
}

int OSIO::Service(OSIOParam*) { return kNotSupported; }

void OSIO::Bind(OSIO* other) {
    // other must not be null. Former peers are not told and keep pointing here until they are
    // bound again or unbound.
    Attach(other);
    other->Attach(this);
}

void OSIO::UnBind() {
    // A peer that has since been bound elsewhere keeps its new binding.
    if (peer != &OSNullIO && peer != this && peer->peer == this)
        peer->Detach();
    Detach();
}

void OSIO::Attach(OSIO* other) {
    if (this == &OSNullIO)
        return;  // the null layer stays its own peer, whoever binds to it
    peer = other != nullptr ? other : &OSNullIO;
}

void OSIO::Detach() { peer = &OSNullIO; }
