/*
 * Splits a header element at its first ";" and joins it again; until Parse has run, Render has
 * nothing to append.
 */
#include "sip/sipdata/SIPFieldValue.h"

#include "sip/sipdata/SIPMHBody.h"

SIPFieldValue::SIPFieldValue(const SIPData& text) : text_(text) {}

bool SIPFieldValue::Parse() {
    if (text_.empty())
        return false;
    list_.Flush();
    SIPData rest(text_);
    bool notFound = true;
    SIPData after = rest.Split(";", &notFound, true);
    if (notFound) {
        // Without a ";" the whole text is the main value, and Render writes no ";".
        main_ = text_;
        parameters_.Erase();
        return true;
    }
    main_ = rest.SubString(0, rest.length() - 1).RemoveBlanks();
    parameters_ = after;
    SIPMHBody::GenerateSIPParameters(parameters_, ";", &list_);
    return true;
}

// Writes the stored parameter text, not list_, so changes made through Parameters() do not appear
// here.
void SIPFieldValue::Render(SIPData& dst) const {
    dst += main_;
    if (!parameters_.empty()) {
        dst += ';';
        dst += parameters_;
    }
}
