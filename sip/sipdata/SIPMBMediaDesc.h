#pragma once
// SIPMBMediaDesc: one media description of a session description: its lines
// from the "m=" line on, and what the SIP call reads of them: the transport
// protocol, the far end's connection address, the media and control ports
// and the first formats as payload numbers, with look-ups of the attribute
// lines by payload number. Owned by its session description; owns its lines.
// Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"

#include <cstdint>

class SIPMBParameter;
class SIPParameter;

class SIPMBMediaDesc : public OSListObj, public SIPArenaObject {
public:
    enum TransProto : int32_t {
        TP_RTP_AVP = 0,
        TP_UDPSPRT = 1,  // V.150.1 modem relay
        TP_NONE = 2,     // as a selector: any description
    };
    static constexpr int kPayloads = 20;
    static constexpr uint16_t kNoPayload = 0xFFFF;

    SIPMBMediaDesc();

    // Takes every line out of lines, in order, tokenised, reading the
    // "m=" line and the parameters of the "a=" lines; always true.
    // tokenised: the caller has just tokenised every line from its current
    // value (a body being read), so the lines are not cut again.
    bool Parse(OSIndirectList* lines, bool tokenised = false);
    // Each line and CR LF, appended.
    void Render(SIPData& out) const;

    // The "m=" line (the first line), or null.
    SIPMBParameter* MediaLine() const;
    // Per payload number: the "a=" lines whose first value, read as a
    // decimal number, is payload (an empty or non-numeric value reads 0).
    // Appended to out, which does not own them.
    void GetMBParameters(uint16_t payload, OSIndirectList* out) const;
    // The first of them whose attribute name begins with attr, or null.
    SIPMBParameter* GetMBParameter(uint16_t payload, const char* attr) const;
    // Its second value ("PCMU/8000" of "a=rtpmap:0 PCMU/8000"), else empty.
    SIPData GetMBParameterValue(uint16_t payload, const char* attr) const;
    // The first sub-parameter named exactly name among those lines, or null.
    SIPParameter* GetParameter(uint16_t payload, const char* name) const;
    SIPData GetParameterValue(uint16_t payload, const char* name) const;

    OSIndirectList lines{1};
    TransProto transProto = TP_NONE;
    uint32_t remAddr = 0;  // host byte order; 0: none
    SIPData remAddrText;
    uint16_t mediaPort = 0;
    uint16_t controlPort = 0;
    uint16_t payloads[kPayloads];

    // The kPayloads payload numbers into out.
    void CopyPayloads(uint16_t* out) const;

    // Leading decimal digits of text, truncated to 16 bits.
    static uint16_t ReadPort(const SIPData& text);

private:
    void ReadMediaLine(const SIPMBParameter& line);
    static void ReadAttributeParameters(SIPMBParameter& line);
    static bool IsForPayload(const SIPMBParameter& line, uint16_t payload);
};
