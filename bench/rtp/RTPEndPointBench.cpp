// One 30 ms frame through the RTP endpoint for each codec: the send path
// (a device's frame in, encoded and headed, handed to the socket layer) and
// the receive path (a datagram from the socket layer, checked, decoded to
// 16 kHz and handed to the receive device). Layers that release what they
// get stand in for the socket and the device. The receiving endpoint hands
// each decoded frame straight to its device: a call's endpoint queues it
// instead and lets it go at the pace of the microphone, which no frame
// drives here, so the queue would only fill and drop.

#include "rtp/RTPEndPoint.h"

#include "h323/MSCap.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "media/MediaDevice.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/support/RatioReporter.h"

namespace {

constexpr int kFrameSamples = 480;
constexpr unsigned short kRtpPort = 7000;

// Releases whatever it is given, as the far end of a socket would take it.
class Sink : public MediaDevice {
public:
    int DataIndication(OSBuf* buf) override {
        if (buf != nullptr) {
            bytes += buf->length;
            buf->Free();
        }
        return 0;
    }
    int DatagramIndication(OSBuf* buf, void*, void*) override { return DataIndication(buf); }
    uint64_t bytes = 0;
};

std::vector<short> Tone() {
    std::vector<short> s(kFrameSamples);
    for (int i = 0; i < kFrameSamples; ++i)
        s[i] = static_cast<short>(10000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
    return s;
}

RTPEndPoint* Configured(int codec, bool directReceive = false) {
    SockAddr rtp(0x7F000001ul, kRtpPort), rtcp(0x7F000001ul, kRtpPort + 1);
    SockAddr farRtp(0x7F000001ul, 6000), farRtcp(0x7F000001ul, 6001);
    auto* endpoint = new RTPEndPoint(rtp, rtcp, 1, directReceive);
    endpoint->SetMSA(rtp, rtcp, farRtp, farRtcp, codec, 30, 101);
    return endpoint;
}

OSBuf* Frame(const std::vector<short>& samples, uint32_t timestamp) {
    OSBuf* buf = OSBuf::Alloc(4 + 2 * kFrameSamples + 64);
    buf->PushData(reinterpret_cast<const unsigned char*>(samples.data()), 2 * kFrameSamples);
    buf->PushData(reinterpret_cast<const unsigned char*>(&timestamp), 4);
    return buf;
}

void Send(benchmark::State& state, int codec) {
    RTPEndPoint* endpoint = Configured(codec);
    Sink network;
    endpoint->BindStreamData(&network);
    const std::vector<short> tone = Tone();
    uint32_t timestamp = 0;
    for (auto _ : state) {
        endpoint->SendMedia(Frame(tone, timestamp));
        timestamp += 240;
    }
    if (network.bytes == 0)
        state.SkipWithError("nothing was sent");
    endpoint->BindStreamData(nullptr);
    endpoint->Free();
}

// The packets one stream of the codec sends, as the far end receives them.
std::vector<std::vector<uint8_t>> Packets(int codec, int count) {
    RTPEndPoint* sender = Configured(codec);
    class Keep : public OSIO {
    public:
        int DatagramIndication(OSBuf* buf, void*, void*) override {
            packets.emplace_back(buf->data, buf->data + buf->length);
            buf->Free();
            return 0;
        }
        std::vector<std::vector<uint8_t>> packets;
    } keep;
    sender->BindStreamData(&keep);
    const std::vector<short> tone = Tone();
    for (int i = 0; i < count; ++i)
        sender->SendMedia(Frame(tone, static_cast<uint32_t>(i) * 240));
    sender->BindStreamData(nullptr);
    sender->Free();
    return keep.packets;
}

void Receive(benchmark::State& state, int codec) {
    RTPEndPoint* endpoint = Configured(codec, true);
    Sink device;
    endpoint->BindMediaSink(&device);
    std::vector<std::vector<uint8_t>> packets = Packets(codec, 64);
    uint16_t seq = static_cast<uint16_t>(packets[0][2] << 8 | packets[0][3]);
    size_t next = 0;
    auto receiveNext = [&] {
        std::vector<uint8_t>& p = packets[next];
        next = (next + 1) % packets.size();
        p[2] = static_cast<uint8_t>(seq >> 8);
        p[3] = static_cast<uint8_t>(seq);
        ++seq;
        OSBuf* buf = OSBuf::Alloc(static_cast<int>(p.size()) + 64);
        buf->PushData(p.data(), static_cast<unsigned short>(p.size()));
        endpoint->ReceiveFromStream(buf, kRtpPort);
    };
    // The source's probation: from the third packet on every one is decoded.
    for (int i = 0; i < 3; ++i)
        receiveNext();
    device.bytes = 0;
    for (auto _ : state)
        receiveNext();
    if (device.bytes == 0)
        state.SkipWithError("nothing was decoded");
    endpoint->UnbindMediaSink(&device, false);
    endpoint->Free();
}

void SendAlaw(benchmark::State& state) { Send(state, MSCap::kG711Alaw64k); }
void SendUlaw(benchmark::State& state) { Send(state, MSCap::kG711Ulaw64k); }
void SendG722(benchmark::State& state) { Send(state, MSCap::kG722_64k); }
void ReceiveAlaw(benchmark::State& state) { Receive(state, MSCap::kG711Alaw64k); }
void ReceiveUlaw(benchmark::State& state) { Receive(state, MSCap::kG711Ulaw64k); }
void ReceiveG722(benchmark::State& state) { Receive(state, MSCap::kG722_64k); }

BENCHMARK(SendAlaw)->Name("SendFrame/G711Alaw");
BENCHMARK(SendUlaw)->Name("SendFrame/G711Ulaw");
BENCHMARK(SendG722)->Name("SendFrame/G722");
BENCHMARK(ReceiveAlaw)->Name("ReceivePacket/G711Alaw");
BENCHMARK(ReceiveUlaw)->Name("ReceivePacket/G711Ulaw");
BENCHMARK(ReceiveG722)->Name("ReceivePacket/G722");

}  // namespace

int main(int argc, char** argv) {
    os_startup(nullptr, 0, nullptr);
    // The endpoints' delete timers belong to this thread, which never polls
    // them: freed endpoints stay until the program ends.
    OSTrigger::TLSInitialise();
    return RatioReporter::RunBenchmarks(argc, argv);
}
