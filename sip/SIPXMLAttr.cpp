#include "sip/SIPXMLAttr.h"

#include <cstring>

namespace {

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

SIPXMLAttr::SIPXMLAttr(SIPXMLAttrName name, const SIPData& text) : SIPXMLAttr(name) { valueText = text; }

SIPXMLAttr::SIPXMLAttr(SIPXMLAttrName name, int n) : SIPXMLAttr(name) { number = n; }

SIPXMLAttr::SIPXMLAttr(SIPXMLAttrName name, SIPXMLAttrValue value) : SIPXMLAttr(name) { SetValue(value); }

SIPXMLAttr::SIPXMLAttr(const SIPData& name, const SIPData& value)
    : nameId(GetAttrNameId(name)), nameText(name), valueId(GetAttrValueId(value)), valueText(value) {}

void SIPXMLAttr::SetValue(const char* text) { SetValue(SIPData(text)); }

void SIPXMLAttr::SetValue(const SIPData& text) {
    valueText = text;
    valueId = GetAttrValueId(text);
    number = -1;
}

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
    if (number != -1)
        return SIPData(static_cast<int>(number));
    if (!valueText.empty())
        return valueText;
    return SIPData(GetAttrValueStr(valueId));
}

bool SIPXMLAttr::Render(SIPData& out) const {
    const char* name = GetAttrNameStr(nameId);
    SIPData value = RenderedValue();
    if (name[0] == '\0' || value.empty())
        return false;
    out += ' ';
    out += name;
    out += "=\"";
    out += SIPXMLEscape(value);
    out += '"';
    return true;
}

const char* SIPXMLAttr::GetAttrNameStr(SIPXMLAttrName id) {
    return (id >= 0 && id < XA_OTHER) ? kNames[id] : "";
}

SIPXMLAttrName SIPXMLAttr::GetAttrNameId(const SIPData& text) {
    for (int i = 0; i < XA_OTHER; ++i) {
        if (text == kNames[i])
            return static_cast<SIPXMLAttrName>(i);
    }
    return XA_OTHER;
}

const char* SIPXMLAttr::GetAttrValueStr(SIPXMLAttrValue id) {
    return (id >= 0 && id < XAV_NONE) ? kValues[id] : "";
}

SIPXMLAttrValue SIPXMLAttr::GetAttrValueId(const SIPData& text) {
    for (int i = 0; i < XAV_NONE; ++i) {
        if (text == kValues[i])
            return static_cast<SIPXMLAttrValue>(i);
    }
    return XAV_NONE;
}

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
                if (text.SubString(i, i + n) == e.entity) {
                    out += e.c;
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
