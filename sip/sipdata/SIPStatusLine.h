#pragma once
// SIPStatusLine: the first line of a response, its version, code and reason
// phrase. Owned by its message. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

class SIPStatusLine : public OSListObj, public SIPArenaObject {
public:
    SIPStatusLine() = default;
    // The raw line, not yet parsed.
    explicit SIPStatusLine(const SIPData& line) : text(line) {}
    explicit SIPStatusLine(SIPData&& line) : text(std::move(line)) {}
    // "SIP/2.0", the code and its reason phrase from the tables.
    explicit SIPStatusLine(SIPResponseCode code);

    // "SIP/2.0" SP three digits [SP reason]. A code from 100 to 699 that the
    // table lacks counts as its class's x00 and keeps its own texts; false
    // for any other code.
    bool Parse();
    void Render(SIPData& dst) const;
    SIPStatusLine* Duplicate() const;

    SIPData text;
    SIPData version;
    SIPData codeText;
    SIPData reason;
    SIPResponseCode code = RC_NoCode;
};
