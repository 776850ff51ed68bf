/*
 * Reads a media description out of its lines and answers questions about its payload numbers.
 * Parse moves the lines from the caller's list into lines, filling the port, transport and payload
 * fields from the "m=" line and the sub-parameters from "a=" lines. The look-ups walk lines afresh
 * at each call and return pointers into it, so they need Parse first and their results last only
 * as long as the lines do.
 */
#include "sip/sipdata/SIPMBMediaDesc.h"

#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMHBody.h"

#include <cstring>

SIPMBMediaDesc::SIPMBMediaDesc() {
    // 0 is a valid payload number, so unused places need a mark of their own.
    for (uint16_t& p : payloads)
        p = kNoPayload;
}

// Stops at the first character that is no digit: "49170/2" gives 49170, and a text without leading
// digits gives 0.
uint16_t SIPMBMediaDesc::ReadPort(const SIPData& text) {
    uint32_t value = 0;
    for (int i = 0; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    return static_cast<uint16_t>(value);
}

void SIPMBMediaDesc::CopyPayloads(uint16_t* out) const {
    for (int i = 0; i < kPayloads; ++i)
        out[i] = payloads[i];
}

bool SIPMBMediaDesc::Parse(OSIndirectList* from, bool tokenised) {
    while (SIPMBParameter* line = SIPMBParameter::TakeFirst(from)) {
        // The readers below work on the cut fields, so these must match the line's current value
        // first.
        if (!tokenised)
            line->MBParse();
        if (line->Type() == 'm')
            ReadMediaLine(*line);
        else if (line->Type() == 'a')
            ReadAttributeParameters(*line);
        line->AppendTo(lines);
    }
    return true;
}

void SIPMBMediaDesc::ReadMediaLine(const SIPMBParameter& line) {
    // Any other transport leaves transProto as it was, TP_NONE in a new object.
    if (line.value.Find("RTP/AVP") != SIPData::npos)
        transProto = TP_RTP_AVP;
    else if (line.value.Find("udpsprt") != SIPData::npos)
        transProto = TP_UDPSPRT;
    mediaPort = ReadPort(line.Field(SIPMBParameter::M_PORT));
    controlPort = static_cast<uint16_t>(mediaPort + 1);
    // "audio 49170 RTP/AVP 0 101" gives the payloads 0 and 101 and kNoPayload in the other 18
    // places. Formats beyond kPayloads stay in the line only.
    for (int i = 0; i < kPayloads; ++i) {
        const SIPData& format = line.Format(i);
        payloads[i] = format.empty() ? kNoPayload : static_cast<uint16_t>(format.ConvertLong());
    }
}

// "a=fmtp:18 annexb=no" gives annexb=no; a second value without ";" is a
// parameter only when it holds "=" ("a=fmtp:101 0-15" gives none).
void SIPMBMediaDesc::ReadAttributeParameters(SIPMBParameter& line) {
    // Emptied first, so that reading a line again does not double its parameters.
    line.params.Flush();
    SIPData second = line.Value(1);
    second.RemoveBlanks();
    if (second.empty())
        return;
    if (second.Find(";") == SIPData::npos && second.Find("=") == SIPData::npos)
        return;
    SIPMHBody::GenerateSIPParameters(second, ";", &line.params);
}

void SIPMBMediaDesc::Render(SIPData& out) const { SIPMBParameter::RenderLines(lines, out); }

SIPMBParameter* SIPMBMediaDesc::MediaLine() const {
    auto* first = static_cast<SIPMBParameter*>(lines.FirstObject());
    return first != nullptr && first->Type() == 'm' ? first : nullptr;
}

bool SIPMBMediaDesc::IsForPayload(const SIPMBParameter& line, uint16_t payload) {
    return line.Type() == 'a' && static_cast<uint16_t>(line.Value(0).ConvertLong()) == payload;
}

void SIPMBMediaDesc::GetMBParameters(uint16_t payload, OSIndirectList* out) const {
    if (out == nullptr)
        return;
    // The iterator takes a non-const list; the walk itself changes nothing.
    OSListIterator it(const_cast<OSIndirectList*>(&lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (IsForPayload(*static_cast<SIPMBParameter*>(o), payload))
            out->Append(o);
    }
}

SIPMBParameter* SIPMBMediaDesc::GetMBParameter(uint16_t payload, const char* attr) const {
    if (attr == nullptr)
        return nullptr;
    int n = static_cast<int>(std::strlen(attr));
    OSListIterator it(const_cast<OSIndirectList*>(&lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* line = static_cast<SIPMBParameter*>(o);
        // Only the first n characters are compared, so attr must be long enough to tell the wanted
        // attribute from others.
        if (IsForPayload(*line, payload) && line->Field(SIPMBParameter::A_NAME).Compare(attr, n) == 0)
            return line;
    }
    return nullptr;
}

SIPData SIPMBMediaDesc::GetMBParameterValue(uint16_t payload, const char* attr) const {
    SIPMBParameter* line = GetMBParameter(payload, attr);
    // An absent line and a line without a second value both give an empty text; GetMBParameter
    // tells them apart.
    return line == nullptr ? SIPData() : line->Value(1);
}

SIPParameter* SIPMBMediaDesc::GetParameter(uint16_t payload, const char* name) const {
    if (name == nullptr)
        return nullptr;
    OSListIterator it(const_cast<OSIndirectList*>(&lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* line = static_cast<SIPMBParameter*>(o);
        if (!IsForPayload(*line, payload))
            continue;
        // A line without the name does not end the search, so parameters may be spread over
        // several lines of one payload.
        if (SIPParameter* p = line->params.Find(name))
            return p;
    }
    return nullptr;
}

SIPData SIPMBMediaDesc::GetParameterValue(uint16_t payload, const char* name) const {
    SIPParameter* p = GetParameter(payload, name);
    return p == nullptr ? SIPData() : p->value;
}
