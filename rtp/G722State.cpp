#include "rtp/G722State.h"

#include "kernel/OSConsole.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>

namespace {

constexpr int kRate = 16000;
constexpr int kBitRate = 64000;

void LogFailure(const char* what, int error) {
    if (Console == nullptr)
        return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    Console->Print("G722State - %s: %s", what, text);
}

}  // namespace

G722State::G722State(bool isEncoder) : encoder(isEncoder) {}

G722State::~G722State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
}

bool G722State::Open() {
    const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_ADPCM_G722)
                                   : avcodec_find_decoder(AV_CODEC_ID_ADPCM_G722);
    if (codec == nullptr) {
        LogFailure("no G.722 codec in libavcodec", AVERROR_ENCODER_NOT_FOUND);
        return false;
    }
    context = avcodec_alloc_context3(codec);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (context == nullptr || frame == nullptr || packet == nullptr) {
        LogFailure("allocation", AVERROR(ENOMEM));
        return false;
    }
    context->sample_rate = kRate;
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    context->bit_rate = kBitRate;
    context->thread_count = 1;
    av_channel_layout_default(&context->ch_layout, 1);
    if (encoder)
        context->frame_size = kFrameSamples;
    const int opened = avcodec_open2(context, codec, nullptr);
    if (opened < 0) {
        LogFailure("cannot open the codec", opened);
        return false;
    }
    if (encoder && context->frame_size != kFrameSamples) {
        LogFailure("the encoder refused 30 ms frames", AVERROR(EINVAL));
        return false;
    }
    if (!encoder && context->sample_fmt != AV_SAMPLE_FMT_S16) {
        LogFailure("the decoder does not deliver 16-bit samples", AVERROR(EINVAL));
        return false;
    }
    if (encoder) {
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = kRate;
        frame->nb_samples = kFrameSamples;
        av_channel_layout_default(&frame->ch_layout, 1);
        const int got = av_frame_get_buffer(frame, 0);
        if (got < 0) {
            LogFailure("frame buffer", got);
            return false;
        }
    }
    return true;
}

int G722State::Encode(const short* samples, unsigned char* bytes, int count) {
    if (count <= 0 || count % kFrameSamples != 0)
        return -1;
    int written = 0;
    for (int done = 0; done < count; done += kFrameSamples) {
        // The codec may still reference the buffer of the previous frame.
        int result = av_frame_make_writable(frame);
        if (result < 0)
            return -1;
        std::memcpy(frame->data[0], samples + done, kFrameSamples * sizeof(short));
        result = avcodec_send_frame(context, frame);
        if (result < 0)
            return -1;
        result = avcodec_receive_packet(context, packet);
        if (result < 0)
            return -1;
        const bool whole = packet->size == kFrameSamples / 2;
        if (whole)
            std::memcpy(bytes + written, packet->data, kFrameSamples / 2);
        av_packet_unref(packet);
        if (!whole)
            return -1;
        written += kFrameSamples / 2;
    }
    return written;
}

int G722State::Decode(const unsigned char* bytes, short* samples, int count) {
    if (count <= 0)
        return count == 0 ? 0 : -1;
    // libavcodec may read past a packet's end into padding that must be zero.
    input.assign(bytes, bytes + count);
    input.resize(static_cast<size_t>(count) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = input.data();
    packet->size = count;
    const int sent = avcodec_send_packet(context, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0)
        return -1;
    const int room = 2 * count;
    int delivered = 0;
    while (avcodec_receive_frame(context, frame) == 0) {
        const int n = std::min(frame->nb_samples, room - delivered);
        std::memcpy(samples + delivered, frame->data[0], static_cast<size_t>(n) * sizeof(short));
        delivered += n;
        av_frame_unref(frame);
    }
    return delivered;
}

std::unique_ptr<G722State> g722_encode_init() {
    std::unique_ptr<G722State> state(new G722State(true));
    if (!state->Open())
        return nullptr;
    return state;
}

std::unique_ptr<G722State> g722_decode_init() {
    std::unique_ptr<G722State> state(new G722State(false));
    if (!state->Open())
        return nullptr;
    return state;
}

int g722_encode_frame(G722State* state, const short* samples, unsigned char* bytes, int count) {
    if (state == nullptr || !state->encoder)
        return -1;
    return state->Encode(samples, bytes, count);
}

int g722_decode_frame(G722State* state, const unsigned char* bytes, short* samples, int count) {
    if (state == nullptr || state->encoder)
        return -1;
    return state->Decode(bytes, samples, count);
}
