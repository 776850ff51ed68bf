// Every SDP body a peer sends goes through the SDP parser, so it must take
// anything. What parses renders to a text that parses again to the same
// rendering (a copy is made that way), and stays so after the port and
// address are rewritten; a body that does not parse keeps no session and
// renders nothing. The queries of the SIP call run over whatever parsed,
// and no connection address reads as the broadcast address.

#include "kernel/KernelCfg.h"
#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMBSessionDesc.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const SIPMBMediaDesc::TransProto kProtos[] = {SIPMBMediaDesc::TP_RTP_AVP, SIPMBMediaDesc::TP_UDPSPRT,
                                              SIPMBMediaDesc::TP_NONE};
const char* const kMedia[] = {"audio", "video", "image"};

void QueryMedia(const SIPMBMediaDesc& desc) {
    for (uint16_t payload : desc.payloads) {
        (void)desc.GetMBParameterValue(payload, "rtpmap");
        (void)desc.GetMBParameterValue(payload, "");
        (void)desc.GetParameterValue(payload, "annexb");
        OSIndirectList lines;
        desc.GetMBParameters(payload, &lines);
    }
}

void Query(const SIPMsgBody& body) {
    for (SIPMBMediaDesc::TransProto proto : kProtos) {
        for (const char* media : kMedia) {
            uint16_t caps[SIPMBMediaDesc::kPayloads];
            if (const SIPMBMediaDesc* desc = body.GetCaps(caps, proto, media))
                QueryMedia(*desc);
        }
    }
    OSListIterator it(const_cast<OSIndirectList*>(&body.sessions));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* session = static_cast<SIPMBSessionDesc*>(o);
        for (SIPMBMediaDesc::TransProto proto : kProtos) {
            SIPData text;
            Require(session->GetRemAddr(proto, &text) != 0xFFFFFFFFu);
            (void)session->GetControlPort(proto);
            for (int section = mbpretime; section <= mbmedia; ++section)
                (void)session->GetMBParameter(static_cast<SIPMBSection>(section), 'a', proto);
        }
        OSListIterator descs(&session->mediaDescs);
        for (OSListObj* d; (d = descs.Next()) != nullptr;)
            Require(static_cast<SIPMBMediaDesc*>(d)->remAddr != 0xFFFFFFFFu);
    }
}

SIPData Rendered(const SIPMsgBody& body) {
    SIPData out;
    body.Render(out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    SIPMsgBody body(SIPData(reinterpret_cast<const char*>(data), static_cast<int>(size)), SIPMsgBody::BODY_SDP);
    bool parsed = body.Parse();
    SIPData first = Rendered(body);
    if (!parsed) {
        Require(body.sessions.count == 0);
        Require(first.empty());
        return 0;
    }
    Require(body.sessions.count > 0);
    Query(body);
    std::unique_ptr<SIPMsgBody> copy(body.Duplicate());
    Require(copy->sessions.count > 0);
    Require(Rendered(*copy) == first);

    uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
    body.SetMediaPort(port, SIPMBMediaDesc::TP_NONE);
    body.SetRemAddr(SIPData("10.0.0.1"));
    SIPData rewritten = Rendered(body);
    SIPMsgBody again(rewritten, SIPMsgBody::BODY_SDP);
    Require(again.Parse());
    Require(Rendered(again) == rewritten);
    return 0;
}
