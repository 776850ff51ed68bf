/*
 * Leaves parsing and rendering of its lines to SIPMBParameter; Parse always succeeds.
 */
#include "sip/SIPMBTimeDesc.h"

#include "sip/SIPMBParameter.h"

bool SIPMBTimeDesc::Parse(OSIndirectList* from) {
    SIPMBParameter::MoveLines(from, lines);
    return true;
}

void SIPMBTimeDesc::Render(SIPData& out) const { SIPMBParameter::RenderLines(lines, out); }
