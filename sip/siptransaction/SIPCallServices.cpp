/*
 * Turns the audio description of an SDP body into the list of payloads the call can use, and frees
 * such lists. SetTheCaps empties the old list, takes one packet time for the whole description and
 * appends an entry for each payload that CodecOf knows, keeping the order of the description.
 */
#include "sip/siptransaction/SIPCallServices.h"

#include "h323/MSCap.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMsgBody.h"

#include <cstdint>

namespace {

// The decimal number at the start of text, kept to its low 16 bits.
int Low16Decimal(const SIPData& text) {
    // Masking in every step keeps the sum from overflowing and gives the same result as masking
    // once at the end: "65556" gives 20. Text without a leading digit gives 0.
    uint32_t value = 0;
    for (int i = 0; i < text.length() && text[i] >= '0' && text[i] <= '9'; i++)
        value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
    return static_cast<int>(value);
}

int FirstPtime(const SIPMBMediaDesc& desc) {
    OSListIterator it(const_cast<OSIndirectList*>(&desc.lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* line = static_cast<SIPMBParameter*>(o);
        if (line->Type() == 'a' && line->Field(SIPMBParameter::A_NAME) == "ptime")
            return Low16Decimal(line->Field(SIPMBParameter::A_VALUES));
    }
    return SIPCallServices::kDefaultPtime;
}

// The audio codec of a payload type, -1 when the call does not use it.
int CodecOf(uint16_t payload) {
    switch (payload) {
    case 0:
        return MSCap::kG711Ulaw64k;
    case 8:
        return MSCap::kG711Alaw64k;
    case 9:
        return MSCap::kG722_64k;
    case 18:
        return MSCap::kG729AnnexA;
    default:
        return -1;
    }
}

}  // namespace

void SIPCallServices::FlushTheCaps(OSIndirectList* list) {
    while (OSListObj* o = list->FirstObject()) {
        // Unlinked before it is deleted, so that the list never points at a freed entry.
        list->Remove(o);
        delete o;
    }
}

void SIPCallServices::SetTheCaps(OSIndirectList* list, int* firstPayloadType, SIPMsgBody* body, const char* media) {
    FlushTheCaps(list);
    int ptime = kDefaultPtime;
    if (body == nullptr) {
        list->Append(new SIPCap(8, MSCap::kG711Alaw64k, ptime));
    } else if (SIPMBMediaDesc* desc = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, media)) {
        ptime = FirstPtime(*desc);
        // Payloads 18, 0 and 101 give G.729, then G.711 mu-law; 101 has no codec here and is
        // dropped, and 18 is reported as the first.
        for (uint16_t payload : desc->payloads) {
            int codec = payload == SIPMBMediaDesc::kNoPayload ? -1 : CodecOf(payload);
            if (codec != -1)
                list->Append(new SIPCap(payload, codec, ptime));
        }
    }
    auto* first = static_cast<SIPCap*>(list->FirstObject());
    *firstPayloadType = first != nullptr ? first->payloadType : kNoPayload;
}
