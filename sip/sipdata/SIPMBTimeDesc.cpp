/*
 * Moves lines in and renders them through SIPMBParameter; a second Parse appends to lines.
 */
#include "sip/sipdata/SIPMBTimeDesc.h"

#include "sip/sipdata/SIPMBParameter.h"

bool SIPMBTimeDesc::Parse(OSIndirectList* from, bool tokenised) {
    SIPMBParameter::MoveLines(from, lines, tokenised);
    return true;
}

void SIPMBTimeDesc::Render(SIPData& out) const { SIPMBParameter::RenderLines(lines, out); }
