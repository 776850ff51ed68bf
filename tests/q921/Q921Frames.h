#pragma once
// Q.921 frames for the tests, built and described by hand from the frame
// layout (not by the code under test): frames a peer sends, and a short text
// for each frame our side sends, so that a table of expected frames reads as
// the procedure does.

#include "kernel/OSIO.h"

#include <cstdint>
#include <string>
#include <vector>

class OSBuf;

namespace q921test {

using Bytes = std::vector<uint8_t>;

// Address octets of SAPI 0 with the C/R bit given.
Bytes Address(int cr, int tei, int sapi = 0);
// A U frame: control with the P/F bit set on request.
Bytes UFrame(int cr, int tei, uint8_t control, bool pf);
// An S frame: RR 0x01, RNR 0x05, REJ 0x09.
Bytes SFrame(int cr, int tei, uint8_t control, int nr, bool pf);
// An I frame with its information field.
Bytes IFrame(int cr, int tei, int ns, int nr, bool p, const Bytes& info);
// A TEI management message in a broadcast UI frame on SAPI 63.
Bytes Management(int cr, int ri, int type, const Bytes& ai);

// "SABME C P=1", "UA R F=0", "RR R F=1 NR=3", "I C P=0 NS=2 NR=1 [n]",
// "UI C P=0 [n]", "MGMT type=2 ri=.. ai=.." ; command when the frame's C/R
// bit equals commandCR (the sender's command value).
std::string Describe(const Bytes& frame, int commandCR);

OSBuf* ToBuf(const Bytes& bytes);
Bytes FromBuf(const OSBuf* buf);

// A layer 1 that keeps what the stack sends.
class Layer1 : public OSIO {
public:
    int DataIndication(OSBuf* buf) override;
    std::vector<Bytes> frames;
};

// A layer 3 that keeps what the stack indicates, as lines of text:
// "data <tei> <n>", "unitdata <tei> <n>", "connect <tei>", "disconnect <reason> <tei>".
class Layer3 : public OSIO {
public:
    int DataIndication(OSBuf* buf) override;
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    std::vector<std::string> events;
    std::vector<Bytes> data;  // the information fields, TEI octet included
};

}  // namespace q921test
