#include "tests/q921/Q921Frames.h"

#include "kernel/OSBuf.h"

#include <cstdio>

namespace q921test {

// Bit 0 of the first octet stays 0 because another address octet follows; the 1 in the second ends
// the address. SAPI 0, C/R 0, TEI 64 gives 00 81.
Bytes Address(int cr, int tei, int sapi) {
    return {static_cast<uint8_t>(sapi << 2 | cr << 1), static_cast<uint8_t>(tei << 1 | 1)};
}

Bytes UFrame(int cr, int tei, uint8_t control, bool pf) {
    Bytes b = Address(cr, tei);
    // The P/F bit is only ever added, so control must come in with 0x10 clear: SABME 0x6F becomes
    // 0x7F with P.
    b.push_back(static_cast<uint8_t>(control | (pf ? 0x10 : 0)));
    return b;
}

Bytes SFrame(int cr, int tei, uint8_t control, int nr, bool pf) {
    Bytes b = Address(cr, tei);
    b.push_back(control);
    b.push_back(static_cast<uint8_t>(nr << 1 | (pf ? 1 : 0)));
    return b;
}

Bytes IFrame(int cr, int tei, int ns, int nr, bool p, const Bytes& info) {
    Bytes b = Address(cr, tei);
    b.push_back(static_cast<uint8_t>(ns << 1));
    b.push_back(static_cast<uint8_t>(nr << 1 | (p ? 1 : 0)));
    b.insert(b.end(), info.begin(), info.end());
    return b;
}

Bytes Management(int cr, int ri, int type, const Bytes& ai) {
    // The reference goes high octet first: 0x1234 becomes 12 34.
    Bytes b = {static_cast<uint8_t>(63 << 2 | cr << 1), 0xFF, 0x03, 0x0F, static_cast<uint8_t>(ri >> 8),
               static_cast<uint8_t>(ri), static_cast<uint8_t>(type)};
    b.insert(b.end(), ai.begin(), ai.end());
    return b;
}

std::string Describe(const Bytes& f, int commandCR) {
    char text[128];
    if (f.size() < 3)
        return "short";
    bool command = ((f[0] >> 1) & 1) == commandCR;
    char c = command ? 'C' : 'R';
    char pfName = command ? 'P' : 'F';
    // Eight octets are the seven fixed ones and at least one Ai. A shorter management frame falls
    // through and reads as a plain UI.
    if (f[0] >> 2 == 63 && f.size() >= 8 && f[3] == 0x0F) {
        std::string s = "MGMT type=" + std::to_string(f[6]) + " ri=" + std::to_string(f[4] << 8 | f[5]) + " ai=";
        for (size_t i = 7; i < f.size(); ++i) {
            std::snprintf(text, sizeof text, "%s%02x", i == 7 ? "" : ",", f[i]);
            s += text;
        }
        return s;
    }
    uint8_t control = f[2];
    if ((control & 1) == 0) {
        if (f.size() < 4)
            return "short I";
        std::snprintf(text, sizeof text, "I %c P=%d NS=%d NR=%d [%zu]", c, f[3] & 1, control >> 1, f[3] >> 1,
                      f.size() - 4);
        return text;
    }
    if ((control & 3) == 1) {
        if (f.size() < 4)
            return "short S";
        const char* name = control == 0x01 ? "RR" : control == 0x05 ? "RNR" : control == 0x09 ? "REJ" : "S?";
        std::snprintf(text, sizeof text, "%s %c %c=%d NR=%d", name, c, pfName, f[3] & 1, f[3] >> 1);
        return text;
    }
    int pf = (control & 0x10) != 0;
    const char* name = "U?";
    // Masking out P/F lets 0x6F and 0x7F both match SABME.
    switch (control & 0xEF) {
    case 0x6F: name = "SABME"; break;
    case 0x0F: name = "DM"; break;
    case 0x03: name = "UI"; break;
    case 0x43: name = "DISC"; break;
    case 0x63: name = "UA"; break;
    case 0x87: name = "FRMR"; break;
    default: break;
    }
    if ((control & 0xEF) == 0x03)
        std::snprintf(text, sizeof text, "UI %c %c=%d tei=%d [%zu]", c, pfName, pf, f[1] >> 1, f.size() - 3);
    else
        std::snprintf(text, sizeof text, "%s %c %c=%d", name, c, pfName, pf);
    return text;
}

OSBuf* ToBuf(const Bytes& bytes) {
    OSBuf* buf = OSBuf::Alloc(static_cast<int>(bytes.size()) + 32);
    if (!bytes.empty())
        buf->PushData(bytes.data(), static_cast<unsigned short>(bytes.size()));
    return buf;
}

Bytes FromBuf(const OSBuf* buf) { return Bytes(buf->data, buf->data + buf->length); }

int Layer1::DataIndication(OSBuf* buf) {
    frames.push_back(FromBuf(buf));
    buf->Free();
    return 0;
}

int Layer3::DataIndication(OSBuf* buf) {
    Bytes b = FromBuf(buf);
    // The count includes the TEI octet, so 7F 08 01 05 reads "data 127 4"; an empty buffer gives
    // -1.
    events.push_back("data " + std::to_string(b.empty() ? -1 : b[0]) + " " + std::to_string(b.size()));
    data.push_back(b);
    buf->Free();
    return 0;
}

int Layer3::DatagramIndication(OSBuf* buf, void*, void*) {
    Bytes b = FromBuf(buf);
    events.push_back("unitdata " + std::to_string(b.empty() ? -1 : b[0]) + " " + std::to_string(b.size()));
    data.push_back(b);
    buf->Free();
    return 0;
}

int Layer3::ConnectIndication(OSIOAddress* addr) {
    // Going through uint8_t keeps an octet above 127 from turning negative and looking like the -1
    // for no address.
    int tei = addr != nullptr && !addr->address.empty() ? static_cast<uint8_t>(addr->address[0]) : -1;
    events.push_back("connect " + std::to_string(tei));
    return 0;
}

int Layer3::DisconnectIndication(OSIOReason reason, int value) {
    events.push_back("disconnect " + std::to_string(static_cast<int>(reason)) + " " + std::to_string(value));
    return 0;
}

}  // namespace q921test
