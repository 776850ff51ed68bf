// Feeds arbitrary datagrams to an RTP endpoint's receive path: the header
// with its CSRC list, extension and padding, telephone events, the source
// checks and the decoders, and the RTCP compound-packet reader. The first
// byte picks the codec the endpoint is configured for (low bits) and the RTCP
// port (top bit); the rest is the datagram. Decoded frames go straight to
// the sink (direct receive), which reads each through.

#include "rtp/RTPEndPoint.h"

#include "h323/MSCap.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "rtp/RTPHeader.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr unsigned short kRtpPort = 7000;

// Releases every frame it is given, after reading it through.
class Sink : public OSIO {
public:
    int DataIndication(OSBuf* buf) override {
        unsigned sum = 0;
        for (int i = 0; i < buf->length; ++i)
            sum += buf->data[i];
        total += sum;
        buf->Free();
        return 0;
    }
    unsigned total = 0;
};

void Digit(void*, char, int) {}

RTPEndPoint* endpoints[3];
Sink sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    OSTrigger::TLSInitialise();
    const int codecs[3] = {MSCap::kG711Alaw64k, MSCap::kG711Ulaw64k, MSCap::kG722_64k};
    for (int i = 0; i < 3; ++i) {
        SockAddr rtp(0x7F000001ul, kRtpPort), rtcp(0x7F000001ul, kRtpPort + 1);
        SockAddr farRtp(0x7F000001ul, 6000), farRtcp(0x7F000001ul, 6001);
        endpoints[i] = new RTPEndPoint(rtp, rtcp, 1, true);
        endpoints[i]->SetMSA(rtp, rtcp, farRtp, farRtcp, codecs[i], 30, 101);
        endpoints[i]->BindMediaSink(&sink);
        endpoints[i]->SetDTMFCallback(Digit, nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1600)
        return 0;
    // The parser alone must keep the payload inside the packet.
    RTPHeader header;
    if (RTPHeader::Parse(data + 1, static_cast<int>(size - 1), &header) == RTPHeader::kOk) {
        if (header.payload < data + 1 || header.payloadLength < 0 ||
            header.payload + header.payloadLength > data + size)
            abort();
    }
    OSBuf* buf = OSBuf::Alloc(static_cast<int>(size) + 64);
    buf->PushData(data + 1, static_cast<unsigned short>(size - 1));
    const unsigned short port = (data[0] & 0x80) != 0 ? kRtpPort + 1 : kRtpPort;
    endpoints[(data[0] & 0x7F) % 3]->ReceiveFromStream(buf, port);
    return 0;
}
