#pragma once
// SIPVideoCap: one video payload of an SDP "m=video" line, with the
// name=value parameters of its "a=fmtp:" line in their order. SIPVideoDesc:
// the video media line as a whole, its payloads in order and its RTP port
// (0: video declined). The negotiation code fills them; the SDP composer
// writes them. A description owns its payloads, a payload its parameters; the
// call owns its descriptions. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPParameter.h"

#include <cstdint>

class SIPVideoCap : public OSListObj {
public:
    enum SIPVideoMediaType : int {
        H264 = 1,
        H261 = 2,
        H263 = 3,
        H263_1998 = 4,
        H263_2000 = 5,
    };

    SIPVideoCap(int payloadType, SIPVideoMediaType mediaType, long clockRate)
        : payloadType(payloadType), mediaType(mediaType), clockRate(clockRate) {}

    // The first fmtp parameter of that name (letter case counts), or null.
    SIPParameter* GetParameter(const char* name) const {
        OSListIterator it(const_cast<OSIndirectList*>(&parameters));
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            if (static_cast<SIPParameter*>(o)->name == name)
                return static_cast<SIPParameter*>(o);
        return nullptr;
    }
    // A copy of its value; empty when the parameter is absent.
    SIPData GetParameterValue(const char* name) const {
        const SIPParameter* p = GetParameter(name);
        return p != nullptr ? p->value : SIPData();
    }

    OSIndirectList parameters{1};  // of SIPParameter
    int payloadType;
    SIPVideoMediaType mediaType;
    long clockRate;
};

class SIPVideoDesc {
public:
    OSIndirectList caps{1};  // of SIPVideoCap
    uint16_t port = 0;
};
