#pragma once
// G722State: one direction of one call's G.722 coding at 64 kbit/s, over
// libavcodec's G.722 encoder or decoder. The codec's state carries over from
// frame to frame, so a call keeps one encoder and one decoder for its whole
// life, each used by the one thread of its direction (sending or receiving).
// The object owns its libavcodec context, frame and packet, which it opens
// on its first frame: libavcodec itself is loaded then, the first time in
// the process, so that a call that never codes G.722 does not bring it in.

#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class G722State {
public:
    // 16 kHz samples the encoder takes per call of the codec: one 30 ms frame.
    static constexpr int kFrameSamples = 480;

    ~G722State();
    G722State(const G722State&) = delete;
    G722State& operator=(const G722State&) = delete;

private:
    explicit G722State(bool encoder);
    // Opens the codec on first use; false when it cannot (logged once).
    bool Ready();
    bool Open();
    int Encode(const short* samples, unsigned char* bytes, int count);
    int Decode(const unsigned char* bytes, short* samples, int count);

    friend std::unique_ptr<G722State> g722_encode_init();
    friend std::unique_ptr<G722State> g722_decode_init();
    friend int g722_encode_frame(G722State* state, const short* samples, unsigned char* bytes, int count);
    friend int g722_decode_frame(G722State* state, const unsigned char* bytes, short* samples, int count);

    const bool encoder;
    bool tried = false;   // Open has run
    bool opened = false;  // and succeeded
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<unsigned char> input;  // decoder input with libavcodec's zeroed padding
};

// Loads libavcodec now if it is not yet loaded (it takes tens of
// milliseconds), so that a thread that knows G.722 is coming spares the
// audio threads the wait; false when it cannot be loaded (logged once).
bool g722_load();
// A 64 kbit/s encoder or decoder, opened with its first frame.
std::unique_ptr<G722State> g722_encode_init();
std::unique_ptr<G722State> g722_decode_init();
// Encodes count samples at 16 kHz, a whole number of 30 ms frames, into
// count / 2 bytes. Returns the number of bytes, or -1 for another count
// (nothing is written), a codec failure or no G.722 codec in libavcodec
// (logged once).
int g722_encode_frame(G722State* state, const short* samples, unsigned char* bytes, int count);
// Decodes count bytes into 2 * count samples at 16 kHz. Returns the number of
// samples, or -1 on a codec failure or without a G.722 codec.
int g722_decode_frame(G722State* state, const unsigned char* bytes, short* samples, int count);
