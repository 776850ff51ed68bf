/*
 * Supplies the two ends of a media test: sources that feed PCM frames in, and sinks and taps that
 * record what comes out. A received buffer is copied under a mutex and then freed, so tests read
 * copies while other threads deliver. The remaining helpers build RTP packets byte by byte, take
 * them apart again, and make or measure tones, so that a test can compare what was sent with what
 * arrived.
 */
#include "tests/rtp/MediaTestSupport.h"

#include "kernel/OSBuf.h"
#include "media/G711.h"
#include "tests/support/Tone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void FrameSource::Send(const short* samples, int count) {
    OSBuf* buf = OSBuf::Alloc(4 + 2 * count + 64);
    buf->PushData(reinterpret_cast<const unsigned char*>(samples), static_cast<unsigned short>(2 * count));
    buf->PushData(reinterpret_cast<const unsigned char*>(&timestamp), 4);
    // Advanced after the push, so the first frame carries the source's starting timestamp.
    timestamp += kFrameTimestampStep;
    SendBuffer(buf);
}

void FrameSource::SendAll(const std::vector<short>& samples) {
    // Sends whole frames only; a remainder shorter than kFrameSamples is dropped.
    for (size_t at = 0; at + kFrameSamples <= samples.size(); at += kFrameSamples)
        Send(samples.data() + at);
}

// Takes ownership of the buffer and frees it. A null buffer is not counted as a frame, but one of
// zero length is.
int FrameSink::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The length is in bytes; an odd last byte is ignored.
        const size_t n = buf->length / 2;
        const size_t at = samples_.size();
        samples_.resize(at + n);
        std::memcpy(samples_.data() + at, buf->data, 2 * n);
        ++frames_;
    }
    buf->Free();
    return 0;
}

std::vector<short> FrameSink::Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
}

size_t FrameSink::Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

void FrameSink::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
    frames_ = 0;
}

int PacketTap::DataIndication(OSBuf* buf) { return DatagramIndication(buf, nullptr, nullptr); }

// Keeps the packet's bytes and frees the buffer; both address arguments are ignored.
int PacketTap::DatagramIndication(OSBuf* buf, void*, void*) {
    if (buf == nullptr)
        return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.emplace_back(buf->data, buf->data + buf->length);
    }
    buf->Free();
    return 0;
}

std::vector<std::vector<uint8_t>> PacketTap::Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

size_t PacketTap::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
}

void PacketTap::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
}

std::vector<uint8_t> RtpPacket(int payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                               const std::vector<uint8_t>& payload, bool marker) {
    // 0x80 is RTP version 2 without padding, extension or CSRC entries, which fixes the header at
    // 12 bytes. The payload type must stay below 128 or it spills into the marker bit: type 8 with
    // the marker gives 0x88. Wider fields go out high byte first.
    std::vector<uint8_t> p = {0x80,
                              static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType),
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(timestamp >> 24),
                              static_cast<uint8_t>(timestamp >> 16),
                              static_cast<uint8_t>(timestamp >> 8),
                              static_cast<uint8_t>(timestamp),
                              static_cast<uint8_t>(ssrc >> 24),
                              static_cast<uint8_t>(ssrc >> 16),
                              static_cast<uint8_t>(ssrc >> 8),
                              static_cast<uint8_t>(ssrc)};
    p.resize(12 + payload.size());
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

// The second byte holds the end flag (0x80) and a volume of 8. A duration of 960 becomes 0x03,
// 0xC0.
std::vector<uint8_t> EventPayload(int code, bool end, uint16_t duration) {
    return {static_cast<uint8_t>(code), static_cast<uint8_t>(end ? 0x88 : 0x08), static_cast<uint8_t>(duration >> 8),
            static_cast<uint8_t>(duration)};
}

OSBuf* PacketBuffer(const std::vector<uint8_t>& bytes) {
    OSBuf* buf = OSBuf::Alloc(static_cast<int>(bytes.size()) + 64);
    buf->PushData(bytes.data(), static_cast<unsigned short>(bytes.size()));
    return buf;
}

// Each field is read only if the packet is long enough to hold it. Four bytes yield a sequence
// number but a timestamp of 0; under two, the payload type is -1. The payload is whatever follows
// byte 12.
SentPacket::SentPacket(const std::vector<uint8_t>& bytes)
    : marker(bytes.size() >= 2 && (bytes[1] & 0x80) != 0),
      payloadType(bytes.size() >= 2 ? bytes[1] & 0x7F : -1),
      seq(bytes.size() >= 4 ? static_cast<uint16_t>(bytes[2] << 8 | bytes[3]) : 0),
      timestamp(bytes.size() >= 8 ? static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
                                        static_cast<uint32_t>(bytes[6]) << 8 | bytes[7]
                                  : 0),
      ssrc(bytes.size() >= 12 ? static_cast<uint32_t>(bytes[8]) << 24 | static_cast<uint32_t>(bytes[9]) << 16 |
                                    static_cast<uint32_t>(bytes[10]) << 8 | bytes[11]
                              : 0),
      payload(bytes.size() > 12 ? std::vector<uint8_t>(bytes.begin() + 12, bytes.end()) : std::vector<uint8_t>()) {}

std::vector<short> TestTone(int frames, double hz, double amplitude) {
    return tone::Make(hz, amplitude, 16000, frames * kFrameSamples);
}

// Goertzel filter: measures one frequency without a full transform. A sine of amplitude A over N
// samples, in whole periods, gives a magnitude of A * N / 2, hence the final scaling by 2 / N.
// With A = 10362 and N = 480 at 1000 Hz (30 periods), that is 2486880, scaled back to 10362.
double ToneAmplitude(const std::vector<short>& samples, double hz, int rate) {
    if (samples.empty())
        return 0;
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (short x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // Rounding can push a power near zero below it, which would make the square root NaN.
    return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(samples.size());
}

// Decodes from packet index first onwards, one sample per payload byte, without checking the
// payload type.
std::vector<short> DecodeAlaw(const std::vector<std::vector<uint8_t>>& packets, size_t first) {
    std::vector<short> out;
    for (size_t i = first; i < packets.size(); ++i) {
        const SentPacket p(packets[i]);
        const size_t at = out.size();
        out.resize(at + p.payload.size());
        AlawToLinear(p.payload.data(), out.data() + at, static_cast<int>(p.payload.size()));
    }
    return out;
}
