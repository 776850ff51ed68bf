/*
 * Makes sine samples and measures them again with plain arithmetic on 16-bit values; no state is
 * kept between calls.
 */
#include "tests/support/Tone.h"

#include <algorithm>
#include <cmath>

namespace tone {

std::vector<short> Make(double hz, double amplitude, int rate, int count) {
    std::vector<short> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[i] = static_cast<short>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return samples;
}

double Frequency(const short* samples, int count, int rate) {
    // Crossing times are interpolated between the two samples around them,
    // so a few hundred milliseconds give the frequency to well under 1 Hz.
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (int i = 1; i < count; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // The step from below zero to zero or above makes the divisor positive. Samples 10 and
            // 11 of -100 and 300 cross at 10 + 100/400 = 10.25.
            const double t = (i - 1) + double(-samples[i - 1]) / (samples[i] - samples[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    // n crossings span n - 1 periods: five crossings over 160 samples at 16000 Hz give 4 * 16000 /
    // 160 = 400 Hz.
    return (crossings - 1) * double(rate) / (last - first);
}

double LevelDb(const short* samples, int count) {
    if (count <= 0)
        return -INFINITY;
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    // A sine of amplitude 16384 has a mean square of 1/8 of full scale, about -9 dB.
    return 10 * std::log10(sum / count / (32768.0 * 32768.0));
}

std::vector<short> Slice(const std::vector<short>& s, int first, int count) {
    const size_t begin = std::min(s.size(), static_cast<size_t>(first));
    // Both ends are clamped: first 80 and count 50 on 100 samples give the last 20.
    const size_t end = count < 0 ? s.size() : std::min(s.size(), begin + static_cast<size_t>(count));
    return std::vector<short>(s.begin() + begin, s.begin() + end);
}

}  // namespace tone
