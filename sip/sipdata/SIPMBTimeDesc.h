#pragma once
// SIPMBTimeDesc: one time description of a session description, its "t="
// line and the "r=" lines after it, in text order. Owned by its session
// description; owns its lines. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPArena.h"
#include "sip/sipdata/SIPData.h"

class SIPMBTimeDesc : public OSListObj, public SIPArenaObject {
public:
    // Takes every line out of lines, in order, tokenised; always true.
    // tokenised: the caller has just tokenised every line from its current
    // value (a body being read), so the lines are not cut again.
    bool Parse(OSIndirectList* lines, bool tokenised = false);
    // Each line and CR LF, appended.
    void Render(SIPData& out) const;

    OSIndirectList lines{1};
};
