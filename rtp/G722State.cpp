/*
 * Codes G.722 speech, 16 kHz mono, through libavcodec, which is brought in with dlopen so that the
 * program can start and run without it. The free functions at the end are the way in: they refuse
 * a state of the wrong direction and pass on to Encode or Decode, which call Ready to open the
 * codec at the first usable frame. Codec calls go through the one table of function pointers that
 * Library returns, and when that is null coding fails with -1. A state has no lock, so calls on
 * one state must not overlap.
 */
#include "rtp/G722State.h"

#include "kernel/OSConsole.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr int kRate = 16000;
constexpr int kBitRate = 64000;

// libavcodec, loaded when an endpoint is first set for G.722 (or the first
// G.722 frame is coded) rather than at start-up or with every call's
// coders: the library and the many it needs in turn (video and image
// codecs among them) hold more memory than the rest of the program, and a
// station that never speaks G.722 needs none of it. Loaded once, kept for
// the life of the process; every thread reads the table after its
// thread-safe construction.
struct Codec {
    // decltype takes the signature from the headers without using the function itself, so no
    // link-time reference to the library arises. The pointers may be called only once loaded is
    // true.
    decltype(&avcodec_find_encoder) findEncoder = nullptr;
    decltype(&avcodec_find_decoder) findDecoder = nullptr;
    decltype(&avcodec_alloc_context3) allocContext = nullptr;
    decltype(&avcodec_free_context) freeContext = nullptr;
    decltype(&avcodec_open2) open = nullptr;
    decltype(&avcodec_send_frame) sendFrame = nullptr;
    decltype(&avcodec_receive_packet) receivePacket = nullptr;
    decltype(&avcodec_send_packet) sendPacket = nullptr;
    decltype(&avcodec_receive_frame) receiveFrame = nullptr;
    decltype(&av_packet_alloc) packetAlloc = nullptr;
    decltype(&av_packet_free) packetFree = nullptr;
    decltype(&av_packet_unref) packetUnref = nullptr;
    decltype(&av_frame_alloc) frameAlloc = nullptr;
    decltype(&av_frame_free) frameFree = nullptr;
    decltype(&av_frame_get_buffer) frameGetBuffer = nullptr;
    decltype(&av_frame_make_writable) frameMakeWritable = nullptr;
    decltype(&av_frame_unref) frameUnref = nullptr;
    decltype(&av_channel_layout_default) defaultLayout = nullptr;
    decltype(&av_strerror) strerror = nullptr;
    bool loaded = false;
    std::string failure;  // why it is not loaded

    // The handle is not closed, because the table's pointers are good only while the library stays
    // mapped. RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a call.
    Codec() {
        // The libavutil symbols come from the library libavcodec needs.
        void* library = dlopen(TYXORA_AVCODEC_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // dlerror may return null, and a std::string must not be built from that.
            const char* why = dlerror();
            failure = std::string("cannot load " TYXORA_AVCODEC_SONAME ": ") + (why != nullptr ? why : "");
            return;
        }
        // The chain stops at the first missing symbol, so failure names that one and loaded stays
        // false, even though the pointers before it are set.
        loaded = Bind(library, "avcodec_find_encoder", findEncoder) &&
                 Bind(library, "avcodec_find_decoder", findDecoder) &&
                 Bind(library, "avcodec_alloc_context3", allocContext) &&
                 Bind(library, "avcodec_free_context", freeContext) && Bind(library, "avcodec_open2", open) &&
                 Bind(library, "avcodec_send_frame", sendFrame) &&
                 Bind(library, "avcodec_receive_packet", receivePacket) &&
                 Bind(library, "avcodec_send_packet", sendPacket) &&
                 Bind(library, "avcodec_receive_frame", receiveFrame) &&
                 Bind(library, "av_packet_alloc", packetAlloc) && Bind(library, "av_packet_free", packetFree) &&
                 Bind(library, "av_packet_unref", packetUnref) && Bind(library, "av_frame_alloc", frameAlloc) &&
                 Bind(library, "av_frame_free", frameFree) && Bind(library, "av_frame_get_buffer", frameGetBuffer) &&
                 Bind(library, "av_frame_make_writable", frameMakeWritable) &&
                 Bind(library, "av_frame_unref", frameUnref) &&
                 Bind(library, "av_channel_layout_default", defaultLayout) &&
                 Bind(library, "av_strerror", strerror);
    }

    // F is deduced from the member, so the cast gives the symbol the type its header declares. The
    // name is not checked against the member: pairing it with another member of the same type
    // would still compile.
    template <typename F>
    bool Bind(void* library, const char* name, F& function) {
        function = reinterpret_cast<F>(dlsym(library, name));
        if (function == nullptr)
            failure = std::string(TYXORA_AVCODEC_SONAME " has no ") + name;
        return function != nullptr;
    }
};

// The library, loading it on first use; null when it cannot be loaded
// (logged once).
const Codec* Library() {
    // Built by the first caller; threads that arrive meanwhile wait until the load is over.
    static const Codec codec;
    // Initialised after codec, so the failure text is final when it is read.
    static const bool logged = [] {
        if (!codec.loaded && Console != nullptr)
            Console->Print("G722State - %s", codec.failure.c_str());
        return true;
    }();
    (void)logged;
    return codec.loaded ? &codec : nullptr;
}

// The error text comes from the library's own strerror, so without the library there is nothing to
// word it with; Library has dealt with that case itself.
void LogFailure(const char* what, int error) {
    const Codec* codec = Library();
    if (Console == nullptr || codec == nullptr)
        return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    codec->strerror(error, text, sizeof text);
    Console->Print("G722State - %s: %s", what, text);
}

}  // namespace

G722State::G722State(bool isEncoder) : encoder(isEncoder) {}

G722State::~G722State() {
    // Only a state that was opened has anything to free, and it had the library.
    const Codec* codec = tried ? Library() : nullptr;
    if (codec == nullptr)
        return;
    // Open may have stopped halfway. These functions accept a pointer to null, so whatever it did
    // allocate is freed here.
    codec->packetFree(&packet);
    codec->frameFree(&frame);
    codec->freeContext(&context);
}

// tried is not reset, so a failed open is final for this state: later frames get false at once
// instead of repeating the attempt and its log line.
bool G722State::Ready() {
    if (!tried) {
        tried = true;
        opened = Open();
    }
    return opened;
}

// Returns on failure without cleaning up; the destructor frees what was allocated, since Ready has
// already set tried.
bool G722State::Open() {
    const Codec* av = Library();
    if (av == nullptr)
        return false;
    const AVCodec* codec = encoder ? av->findEncoder(AV_CODEC_ID_ADPCM_G722) : av->findDecoder(AV_CODEC_ID_ADPCM_G722);
    if (codec == nullptr) {
        LogFailure("no G.722 codec in libavcodec", AVERROR_ENCODER_NOT_FOUND);
        return false;
    }
    context = av->allocContext(codec);
    frame = av->frameAlloc();
    packet = av->packetAlloc();
    if (context == nullptr || frame == nullptr || packet == nullptr) {
        LogFailure("allocation", AVERROR(ENOMEM));
        return false;
    }
    context->sample_rate = kRate;
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    context->bit_rate = kBitRate;
    context->thread_count = 1;
    av->defaultLayout(&context->ch_layout, 1);
    // Asks for 480 samples, 30 ms at 16 kHz. The encoder may settle on another size while it
    // opens, hence the check afterwards.
    if (encoder)
        context->frame_size = kFrameSamples;
    const int opened = av->open(context, codec, nullptr);
    if (opened < 0) {
        LogFailure("cannot open the codec", opened);
        return false;
    }
    if (encoder && context->frame_size != kFrameSamples) {
        LogFailure("the encoder refused 30 ms frames", AVERROR(EINVAL));
        return false;
    }
    // Decode copies data[0] as shorts, so any other sample format would be misread.
    if (!encoder && context->sample_fmt != AV_SAMPLE_FMT_S16) {
        LogFailure("the decoder does not deliver 16-bit samples", AVERROR(EINVAL));
        return false;
    }
    // The encoder's frame gets its sample buffer once and is refilled by each Encode pass; the
    // decoder's frame is filled by receiveFrame instead.
    if (encoder) {
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = kRate;
        frame->nb_samples = kFrameSamples;
        av->defaultLayout(&frame->ch_layout, 1);
        const int got = av->frameGetBuffer(frame, 0);
        if (got < 0) {
            LogFailure("frame buffer", got);
            return false;
        }
    }
    return true;
}

// The count is tested before Ready, so a bad one does not load the library. Each pass turns 480
// samples into 240 bytes: a count of 960 takes two passes and returns 480. If a later pass fails,
// the result is -1 although the earlier bytes are already in the caller's buffer.
int G722State::Encode(const short* samples, unsigned char* bytes, int count) {
    if (count <= 0 || count % kFrameSamples != 0 || !Ready())
        return -1;
    const Codec* av = Library();
    int written = 0;
    for (int done = 0; done < count; done += kFrameSamples) {
        // The codec may still reference the buffer of the previous frame.
        int result = av->frameMakeWritable(frame);
        if (result < 0)
            return -1;
        std::memcpy(frame->data[0], samples + done, kFrameSamples * sizeof(short));
        result = av->sendFrame(context, frame);
        if (result < 0)
            return -1;
        // Each frame must yield its packet at once; a codec that asks for more input first counts
        // as a failure too.
        result = av->receivePacket(context, packet);
        if (result < 0)
            return -1;
        // Noted before the unref, which resets the packet. Copying only a packet of the exact size
        // keeps the output within count / 2 bytes.
        const bool whole = packet->size == kFrameSamples / 2;
        if (whole)
            std::memcpy(bytes + written, packet->data, kFrameSamples / 2);
        av->packetUnref(packet);
        if (!whole)
            return -1;
        written += kFrameSamples / 2;
    }
    return written;
}

// Each byte holds two samples, so 160 bytes give 320, and the caller's buffer must have room for 2
// * count. Empty input returns 0 without opening the codec.
int G722State::Decode(const unsigned char* bytes, short* samples, int count) {
    if (count <= 0)
        return count == 0 ? 0 : -1;
    if (!Ready())
        return -1;
    const Codec* av = Library();
    // libavcodec may read past a packet's end into padding that must be zero.
    input.assign(bytes, bytes + count);
    input.resize(static_cast<size_t>(count) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = input.data();
    packet->size = count;
    const int sent = av->sendPacket(context, packet);
    // The packet only borrowed input's memory, which the next assign may move, so the pointer is
    // not left behind.
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0)
        return -1;
    const int room = 2 * count;
    int delivered = 0;
    // Runs until the codec has no more frames or fails; either way the samples delivered so far
    // are returned.
    while (av->receiveFrame(context, frame) == 0) {
        // Bounds the copy to what is left of the caller's buffer; a surplus is dropped.
        const int n = std::min(frame->nb_samples, room - delivered);
        std::memcpy(samples + delivered, frame->data[0], static_cast<size_t>(n) * sizeof(short));
        delivered += n;
        av->frameUnref(frame);
    }
    return delivered;
}

bool g722_load() { return Library() != nullptr; }

// Plain new, since make_unique could not reach the private constructor that friendship opens to
// this function.
std::unique_ptr<G722State> g722_encode_init() { return std::unique_ptr<G722State>(new G722State(true)); }

std::unique_ptr<G722State> g722_decode_init() { return std::unique_ptr<G722State>(new G722State(false)); }

// A decoder's state is turned away here, before Encode would write into a frame that has no sample
// buffer.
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
