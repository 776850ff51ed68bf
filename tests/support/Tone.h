#pragma once
// Sine tones for audio tests, and the two measurements that compare a tone
// that went through a codec or filter with the one that went in: frequency
// and level. Comparing these instead of bytes lets a test judge audio that
// an outside codec produced.

#include <vector>

namespace tone {

// count samples of amplitude * sin(2 pi hz t) at rate, rounded to 16 bits.
std::vector<short> Make(double hz, double amplitude, int rate, int count);
// The frequency of the tone in samples, from its rising zero crossings.
double Frequency(const short* samples, int count, int rate);
inline double Frequency(const std::vector<short>& s, int rate) {
    return Frequency(s.data(), static_cast<int>(s.size()), rate);
}
// The root-mean-square level in dB relative to full scale (32768).
double LevelDb(const short* samples, int count);
inline double LevelDb(const std::vector<short>& s) {
    return LevelDb(s.data(), static_cast<int>(s.size()));
}
// The part of s from first on, count samples long (the rest when count < 0).
std::vector<short> Slice(const std::vector<short>& s, int first, int count = -1);

}  // namespace tone
