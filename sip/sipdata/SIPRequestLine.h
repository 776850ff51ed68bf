#pragma once
// SIPRequestLine: the first line of a request, its method, Request-URI and
// version. Owned by its message; owns the Request-URI. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/GenericURI.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <memory>

class SIPRequestLine : public OSListObj, public SIPArenaObject {
public:
    SIPRequestLine() = default;
    // The raw line, not yet parsed.
    explicit SIPRequestLine(const SIPData& line) : text(line) {}
    explicit SIPRequestLine(SIPData&& line) : text(std::move(line)) {}

    // Method SP Request-URI SP "SIP/2.0". False for a line without any
    // blank (malformed is then set) and for a method outside the table. A
    // line without the version, or whose URI does not parse, parses without
    // a Request-URI.
    bool Parse();
    // The method, the Request-URI as it renders and the version; the raw
    // line when there is no Request-URI.
    void Render(SIPData& dst) const;
    SIPRequestLine* Duplicate() const;
    GenericURI* GetURI() const { return uri.get(); }

    SIPData text;
    SIPData methodText;
    SIPData uriText;
    SIPData version;
    std::unique_ptr<GenericURI> uri;
    SIPMethod method = SIP_NOMETHOD;
    bool malformed = false;
};
