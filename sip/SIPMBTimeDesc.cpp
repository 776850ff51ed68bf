#include "sip/SIPMBTimeDesc.h"

#include "sip/SIPMBParameter.h"

bool SIPMBTimeDesc::Parse(OSIndirectList* from) {
    while (SIPMBParameter* line = SIPMBParameter::TakeFirst(from)) {
        line->MBParse();
        lines.Append(line);
    }
    return true;
}

void SIPMBTimeDesc::Render(SIPData& out) const { SIPMBParameter::RenderLines(lines, out); }
