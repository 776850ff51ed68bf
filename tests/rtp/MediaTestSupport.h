#pragma once
// What the media tests share: a transmit device that sends 30 ms frames of
// given samples, a receive device that keeps what it plays, a layer that
// stands in for a socket and keeps the packets it is asked to send, builders
// of RTP packets, and the call-control thread the streams live on.

#include "kernel/OSIO.h"
#include "media/MediaDevice.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr int kFrameSamples = 480;                  // 30 ms at 16 kHz
constexpr int kFrameBytes = 2 * kFrameSamples;
constexpr uint32_t kFrameTimestampStep = 240;       // 30 ms at 8 kHz

// A transmit device: each Send hands one frame, its timestamp in front, to
// the layer the device is bound to, on the caller's thread. Timestamps start
// at first and advance by 240 per frame.
class FrameSource : public MediaDevice {
public:
    explicit FrameSource(uint32_t first = 1000) : timestamp(first) {}
    // One frame of the samples (their count is the frame's length).
    void Send(const short* samples, int count = kFrameSamples);
    // Sends the samples frame by frame.
    void SendAll(const std::vector<short>& samples);

    uint32_t timestamp;
};

// A receive device: keeps every sample it is given, from any thread.
class FrameSink : public MediaDevice {
public:
    int DataIndication(OSBuf* buf) override;
    std::vector<short> Samples();
    size_t Frames();
    void Clear();

private:
    std::mutex mutex_;
    std::vector<short> samples_;
    size_t frames_ = 0;
};

// Stands in for a socket below an endpoint: keeps the bytes of every
// datagram or data it is given.
class PacketTap : public OSIO {
public:
    int DataIndication(OSBuf* buf) override;
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    std::vector<std::vector<uint8_t>> Packets();
    size_t Count();
    void Clear();

private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> packets_;
};

// An RTP packet: version 2, the header fields given, then the payload.
std::vector<uint8_t> RtpPacket(int payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                               const std::vector<uint8_t>& payload, bool marker = false);
// A telephone-event payload.
std::vector<uint8_t> EventPayload(int code, bool end, uint16_t duration);
// A pooled buffer holding the bytes, with room in front as a socket leaves it.
OSBuf* PacketBuffer(const std::vector<uint8_t>& bytes);

// Header fields of a packet sent by an endpoint.
struct SentPacket {
    explicit SentPacket(const std::vector<uint8_t>& bytes);
    bool marker;
    int payloadType;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    std::vector<uint8_t> payload;
};

// The amplitude of the hz component of the samples (Goertzel); exact for a
// whole number of periods.
double ToneAmplitude(const std::vector<short>& samples, double hz, int rate);
// The 8 kHz samples of A-law packets sent by an endpoint, from packet first on.
std::vector<short> DecodeAlaw(const std::vector<std::vector<uint8_t>>& packets, size_t first = 0);

// The samples of a tone as 16 kHz frames: count frames of 1 kHz at -10 dBFS.
std::vector<short> TestTone(int frames, double hz = 1000, double amplitude = 10362);
