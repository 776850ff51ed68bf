/*
 * Keeps one XML attribute and writes it out, with the table lookups and escapes that this needs. A
 * value can be a number, a text or a table id, and rendering tries them in that order. The
 * SetValue overloads therefore reset the forms they do not set, so that an earlier value cannot
 * show through.
 */
#include "sip/sipdata/SIPXMLAttr.h"

#include <cstring>

namespace {

// In the order of SIPXMLAttrName. XA_OTHER equals the number of rows, so the lookup's "not found"
// result is that enumerator; a new name has to go in before it in both places.
const char* const kNames[XA_OTHER] = {
    "xmlns", "version", "state",   "entity",       "id",  "call-id", "local-tag", "remote-tag", "direction",
    "event", "code",    "display", "display-name", "uri", "pname",   "pval",      "type",
};

const char* const kValues[XAV_NONE] = {
    "cancelled", "rejected", "replaced", "local-bye", "remote-bye", "error",
    "timeout",   "full",     "partial",  "initiator", "recipient",
};

const struct {
    char c;
    const char* entity;
} kEntities[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};

}  // namespace

SIPXMLAttr::SIPXMLAttr(SIPXMLAttrName name) : nameId(name), nameText(GetAttrNameStr(name)) {}

SIPXMLAttr::SIPXMLAttr(SIPXMLAttrName name, const char* text) : SIPXMLAttr(name) { SetValue(text); }

// Unlike the const char* form, this leaves valueId at XAV_NONE even when the text is in the table.
SIPXMLAttr::SIPXMLAttr(SIPXMLAttrName name, const SIPData& text) : SIPXMLAttr(name) { valueText = text; }

SIPXMLAttr::SIPXMLAttr(SIPXMLAttrName name, int n) : SIPXMLAttr(name) { number = n; }

SIPXMLAttr::SIPXMLAttr(SIPXMLAttrName name, SIPXMLAttrValue value) : SIPXMLAttr(name) { SetValue(value); }

// A name outside the table is kept in nameText, but its id is XA_OTHER and Render writes nothing
// for it.
SIPXMLAttr::SIPXMLAttr(const SIPData& name, const SIPData& value)
    : nameId(GetAttrNameId(name)), nameText(name), valueId(GetAttrValueId(value)), valueText(value) {}

void SIPXMLAttr::SetValue(const char* text) { SetValue(SIPData(text)); }

void SIPXMLAttr::SetValue(const SIPData& text) {
    valueText = text;
    valueId = GetAttrValueId(text);
    number = -1;
}

// -1 marks "no number", so setting -1 leaves the attribute without a value to render.
void SIPXMLAttr::SetValue(int n) {
    number = n;
    valueText.Erase();
    valueId = XAV_NONE;
}

void SIPXMLAttr::SetValue(SIPXMLAttrValue value) {
    valueId = value;
    valueText = GetAttrValueStr(value);
    number = -1;
}

SIPData SIPXMLAttr::RenderedValue() const {
    return SIPXMLRenderedValue(number, valueText, GetAttrValueStr(valueId));
}

bool SIPXMLAttr::Render(SIPData& out) const {
    const char* name = GetAttrNameStr(nameId);
    SIPData value = RenderedValue();
    // Checked before the first append, so that out is untouched on false.
    if (name[0] == '\0' || value.empty())
        return false;
    out += ' ';
    out += name;
    out += "=\"";
    out += SIPXMLEscape(value);
    out += '"';
    return true;
}

const char* SIPXMLAttr::GetAttrNameStr(SIPXMLAttrName id) { return SIPXMLTableText(kNames, XA_OTHER, id); }

SIPXMLAttrName SIPXMLAttr::GetAttrNameId(const SIPData& text) {
    return static_cast<SIPXMLAttrName>(SIPXMLTableRow(kNames, XA_OTHER, text));
}

const char* SIPXMLAttr::GetAttrValueStr(SIPXMLAttrValue id) { return SIPXMLTableText(kValues, XAV_NONE, id); }

SIPXMLAttrValue SIPXMLAttr::GetAttrValueId(const SIPData& text) {
    return static_cast<SIPXMLAttrValue>(SIPXMLTableRow(kValues, XAV_NONE, text));
}

// Returns count for a missing text, which SIPXMLTableText turns into "" and not into a read past
// the table.
int SIPXMLTableRow(const char* const* table, int count, const SIPData& text) {
    for (int i = 0; i < count; ++i) {
        if (text == table[i])
            return i;
    }
    return count;
}

const char* SIPXMLTableText(const char* const* table, int count, int row) {
    return (row >= 0 && row < count) ? table[row] : "";
}

SIPData SIPXMLRenderedValue(int32_t number, const SIPData& text, const char* tableText) {
    // Other negative numbers are written: -2 gives "-2".
    if (number != -1)
        return SIPData(static_cast<int>(number));
    return text.empty() ? SIPData(tableText) : text;
}

// Call it once per text: an "&" that already begins an entity is escaped again, "&lt;" becoming
// "&amp;lt;".
SIPData SIPXMLEscape(const SIPData& text) {
    SIPData out;
    for (int i = 0; i < text.length(); ++i) {
        const char* entity = nullptr;
        for (const auto& e : kEntities) {
            if (text[i] == e.c)
                entity = e.entity;
        }
        if (entity != nullptr)
            out += entity;
        else
            out += text[i];
    }
    return out;
}

SIPData SIPXMLUnescape(const SIPData& text) {
    SIPData out;
    for (int i = 0; i < text.length(); ++i) {
        char c = text[i];
        if (c == '&') {
            bool decoded = false;
            for (const auto& e : kEntities) {
                int n = static_cast<int>(std::strlen(e.entity));
                // The semicolon is part of the match, so "&ampx" stays as it is.
                if (text.SubString(i, i + n) == e.entity) {
                    out += e.c;
                    // The loop's ++i takes the last step past the entity. The decoded character is
                    // not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
                    i += n - 1;
                    decoded = true;
                    break;
                }
            }
            if (decoded)
                continue;
        }
        out += c;
    }
    return out;
}
