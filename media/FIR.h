#pragma once
// FIR: the 60-tap low-pass filter that halves 16 kHz audio to 8 kHz
// (decimation) and doubles 8 kHz audio back to 16 kHz (interpolation), for
// G.711 on the wire and 8 kHz WAV files. One filter serves one direction of
// one stream: its history carries the signal from call to call, so each
// object belongs to the single thread that feeds it. Owns no memory; the
// coefficient table is a constant shared by every filter.

#include <cstdint>

enum SampleRate : int {
    SampleRate16k8k = 0,  // 16 kHz to and from 8 kHz
};

class FIR {
public:
    FIR();

    // Selects the coefficients for rate; an unknown rate leaves the filter
    // as it was.
    void Init(SampleRate rate);
    // Empties the history; the coefficients stay.
    void Reset();

    // Filters n samples of in and keeps every second output, starting with
    // the first input of each call (an odd n gives (n + 1) / 2 outputs).
    // Returns the number written to out; 0 before Init. out may be in
    // itself: the block is then decimated in place.
    int Decimate(const short* in, int n, short* out);
    // Two outputs per input sample, at twice the level so that the filtered
    // signal keeps the level of its source (saturating at the 16-bit limits).
    // Returns the number written to out (2n); 0 before Init.
    int Interpolate(const short* in, int n, short* out);

    // The history by hand: stores a sample as the newest, or reads the
    // sample k places before the newest.
    void put_xvi(short sample);
    short get_xvi(int k) const;

    // The taps of a filter laid out for its loops: each output's taps side
    // by side in the order of the samples they meet, oldest first.
    struct Layout;

private:
    static constexpr unsigned kHistory = 64;  // ring size, a power of two above the tap count
    // Input samples filtered per pass of a block (see Run).
    static constexpr int kChunk = 256;

    // Passes a block through the filter: calls emit(i, oldest) for every
    // input sample i of in, oldest pointing at the first of the Span
    // samples that end with in[i], and then keeps the last of them as the
    // history, as put_xvi of each sample in turn would.
    template <int Span, typename Emit>
    void Run(const short* in, int n, Emit emit);
    // The kHistory samples before the next one, oldest first.
    void CopyHistory(short* to) const;
    // The history after n samples whose last kHistory are last, oldest first.
    void KeepHistory(const short* last, int n);

    // The output of an accumulated Q16 sum: rounded up when bit 16 is set,
    // clipped to 16 bits.
    static short Output(int64_t acc);

    // The newest sample and the ones before it, from the newest back.
    const short* Window() const { return x + newest + kHistory; }

    // The ring, stored twice over so that the last kHistory samples always
    // lie side by side behind the newest one and are taken in one copy.
    short x[2 * kHistory];
    uint32_t newest;          // index of the newest sample, UINT32_MAX when empty
    const int32_t* h;         // Q16 coefficients, null until Init
    const Layout* layout;     // the same taps laid out, null until Init
    int taps;
    int decimation;
    int interpolation;
};
