#pragma once
// SIPFieldValue: one element of a header value split into its main value and
// its parameter text, for header code that wants the two apart. Owns its
// texts and parameter list; call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"

class SIPFieldValue : public OSListObj {
public:
    explicit SIPFieldValue(const SIPData& text);

    // Splits at the first ";"; false for an empty text.
    bool Parse();
    // Appends the main value and, when there is one, ";" and the parameter text.
    void Render(SIPData& dst) const;

    const SIPData& Text() const { return text_; }
    const SIPData& MainValue() const { return main_; }
    const SIPData& ParameterText() const { return parameters_; }
    OSIndirectList& Parameters() { return list_; }

private:
    SIPData text_;
    SIPData main_;
    SIPData parameters_;
    OSIndirectList list_{1};
};
