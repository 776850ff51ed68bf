#pragma once
// FIRKernel: the multiply-accumulate behind FIR, one output sample as the
// dot product of a run of 16-bit samples and a run of 16-bit taps laid out
// for it. The portable form sums in 64 bits and is the reference; on x86-64
// the SSE2 form multiplies eight pairs at a time and sums in 32-bit lanes,
// which is exact for every input as long as LaneBound of the taps stays
// below 2^31 (FIR checks its tables at compile time). Plain functions of
// their arguments: any thread.

#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

class FIRKernel {
public:
    // The SSE2 form takes eight samples per step; lane l of its sums holds
    // the products of the positions k with (k / 2) % kLanes == l.
    static constexpr int kStep = 8;
    static constexpr int kLanes = 4;

    // Sum of samples[k] * taps[k] for k < n.
    static int64_t Portable(const short* samples, const short* taps, int n) {
        int64_t sum = 0;
        for (int k = 0; k < n; ++k)
            sum += static_cast<int64_t>(samples[k]) * taps[k];
        return sum;
    }

    // The largest magnitude any one SSE2 lane can reach over n taps, for
    // samples anywhere in -32768 ... 32767: each tap meets the sample of its
    // own sign at full scale. The two products that one multiply step pairs
    // up lie within the same lane, so this bounds them too.
    static constexpr int64_t LaneBound(const short* taps, int n) {
        int64_t worst = 0;
        for (int lane = 0; lane < kLanes; ++lane) {
            int64_t bound = 0;
            for (int k = 0; k < n; ++k) {
                if ((k / 2) % kLanes != lane)
                    continue;
                bound += taps[k] >= 0 ? int64_t{taps[k]} * 32767 : -int64_t{taps[k]} * 32768;
            }
            worst = bound > worst ? bound : worst;
        }
        return worst;
    }

#if defined(__SSE2__) && defined(__x86_64__)
    // The same sum for n = Steps * 8. The taps are aligned to 16 bytes, the
    // samples need not be. Exact when LaneBound(taps, n) < 2^31; the lanes
    // are then added up in 64 bits, where the whole sum may exceed 32.
    template <int Steps>
    static int64_t Sse2(const short* samples, const short* taps) {
        __m128i lanes = _mm_setzero_si128();
        for (int step = 0; step < Steps; ++step) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + step * kStep));
            const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(taps + step * kStep));
            lanes = _mm_add_epi32(lanes, _mm_madd_epi16(s, t));
        }
        const __m128i sign = _mm_srai_epi32(lanes, 31);
        __m128i wide = _mm_add_epi64(_mm_unpacklo_epi32(lanes, sign), _mm_unpackhi_epi32(lanes, sign));
        wide = _mm_add_epi64(wide, _mm_unpackhi_epi64(wide, wide));
        return _mm_cvtsi128_si64(wide);
    }
#endif

    // The form FIR uses: SSE2 where the processor has it.
    template <int N>
    static int64_t Dot(const short* samples, const short* taps) {
        static_assert(N % kStep == 0, "taps come in whole steps");
#if defined(__SSE2__) && defined(__x86_64__)
        return Sse2<N / kStep>(samples, taps);
#else
        return Portable(samples, taps, N);
#endif
    }
};
