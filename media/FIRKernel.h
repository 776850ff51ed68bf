#pragma once
// FIRKernel: the multiply-accumulate behind FIR, one output sample as the
// dot product of a run of 16-bit samples and a run of 16-bit taps laid out
// for it. The portable form sums in 64 bits and is the reference; on x86-64
// the SSE2 form multiplies eight pairs at a time and sums in 32-bit lanes,
// which is exact for every input as long as LaneBound of the taps stays
// below 2^31 (FIR checks its tables at compile time).
//
// For whole blocks there is a second SSE2 form that works the other way
// round: four outputs side by side, one per 32-bit lane, each step
// multiplying the same two taps with the sample pair of every output. A
// lane then holds a whole output, so no lanes are added up per output; its
// sum is kept as a few partial sums that each stay exact in 32 bits
// (PartBound) and rounded from them exactly as a 64-bit sum would be. The
// parts are runs of consecutive steps, so only one is growing at a time.
// Plain functions of their arguments: any thread.

#include <cstddef>
#include <cstdint>
#include <utility>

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

    // The partial sum that step k of steps goes to.
    static constexpr int PartOf(int k, int steps, int parts) { return k * parts / steps; }

    // The largest magnitude a partial sum of the side-by-side form can reach
    // for samples anywhere in range: step k multiplies taps[2k] and
    // taps[2k + 1] and goes to partial sum PartOf(k).
    static constexpr int64_t PartBound(const short* taps, int steps, int parts) {
        int64_t worst = 0;
        for (int part = 0; part < parts; ++part) {
            int64_t bound = 0;
            for (int k = 0; k < steps; ++k) {
                if (PartOf(k, steps, parts) != part)
                    continue;
                for (int t = 2 * k; t < 2 * k + 2; ++t)
                    bound += taps[t] >= 0 ? int64_t{taps[t]} * 32767 : -int64_t{taps[t]} * 32768;
            }
            worst = bound > worst ? bound : worst;
        }
        return worst;
    }

#if defined(__SSE2__) && defined(__x86_64__)
    // Four outputs side by side. Lane l is the output whose newest sample is
    // newest[2l]; step k meets, in every lane, the sample 2k + 1 places
    // before that newest one and the one 2k places before it (the two
    // shorts of one 32-bit lane, read in one unaligned load) with the tap
    // pair taps[k], laid out as four copies of (tap for the older sample,
    // tap for the newer one). Step k adds to parts[PartOf(k, Steps, Parts)].
    template <int Steps, int Parts>
    [[gnu::always_inline]] static void Sides(const short* newest, const __m128i* taps, __m128i* parts) {
        Zero<Parts>(parts);
        Accumulate<Parts>(newest, taps, parts, std::make_index_sequence<Steps>{});
    }

    // The same for two sets of taps over the same samples (the two phases of
    // an interpolator), each sample load serving both.
    template <int Steps, int Parts>
    [[gnu::always_inline]] static void Sides2(const short* newest, const __m128i* tapsA, const __m128i* tapsB, __m128i* partsA,
                       __m128i* partsB) {
        Zero<Parts>(partsA);
        Zero<Parts>(partsB);
        Accumulate2<Parts>(newest, tapsA, tapsB, partsA, partsB, std::make_index_sequence<Steps>{});
    }

    // The four outputs of partial sums, as FIR forms one from a 64-bit sum:
    // the sum times Scale, plus 0xFFFF when its bit 16 is set, shifted down
    // by 16 (arithmetic); not yet clipped (_mm_packs_epi32 clips). Exact:
    // each part is split into its upper half (signed) and its lower 16 bits
    // (unsigned), which add up without overflow.
    template <int Parts, int Scale>
    [[gnu::always_inline]] static __m128i Round(const __m128i* parts) {
        static_assert(Scale == 1 || Scale == 2, "a sum is taken once or twice");
        const __m128i low16 = _mm_set1_epi32(0xFFFF);
        __m128i high = _mm_setzero_si128();
        __m128i rest = _mm_setzero_si128();
        Split(parts, low16, &high, &rest, std::make_index_sequence<Parts>{});
        if (Scale == 2) {
            high = _mm_add_epi32(high, high);
            rest = _mm_add_epi32(rest, rest);
        }
        // sum * Scale = q * 65536 + r, 0 <= r < 65536
        const __m128i q = _mm_add_epi32(high, _mm_srli_epi32(rest, 16));
        const __m128i r = _mm_and_si128(rest, low16);
        // Bit 16 is q's lowest bit; adding 0xFFFF then carries into q
        // exactly when r is not 0.
        const __m128i one = _mm_set1_epi32(1);
        const __m128i carry = _mm_andnot_si128(_mm_cmpeq_epi32(r, _mm_setzero_si128()), _mm_and_si128(q, one));
        return _mm_add_epi32(q, carry);
    }

private:
    template <int Parts>
    [[gnu::always_inline]] static void Zero(__m128i* parts) {
        for (int k = 0; k < Parts; ++k)
            parts[k] = _mm_setzero_si128();
    }

    template <size_t... K>
    [[gnu::always_inline]] static void Split(const __m128i* parts, __m128i low16, __m128i* high, __m128i* rest,
                                             std::index_sequence<K...>) {
        ((*high = _mm_add_epi32(*high, _mm_srai_epi32(parts[K], 16))), ...);
        ((*rest = _mm_add_epi32(*rest, _mm_and_si128(parts[K], low16))), ...);
    }

    [[gnu::always_inline]] static __m128i Pairs(const short* newest, size_t step) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(newest - 1 - 2 * step));
    }

    template <int Parts, size_t... K>
    [[gnu::always_inline]] static void Accumulate(const short* newest, const __m128i* taps, __m128i* parts, std::index_sequence<K...>) {
        constexpr int kSteps = static_cast<int>(sizeof...(K));
        ((parts[PartOf(K, kSteps, Parts)] =
              _mm_add_epi32(parts[PartOf(K, kSteps, Parts)], _mm_madd_epi16(Pairs(newest, K), taps[K]))),
         ...);
    }

    template <int Parts, size_t... K>
    [[gnu::always_inline]] static void Accumulate2(const short* newest, const __m128i* tapsA, const __m128i* tapsB, __m128i* partsA,
                            __m128i* partsB, std::index_sequence<K...>) {
        constexpr int kSteps = static_cast<int>(sizeof...(K));
        (Step2(Pairs(newest, K), tapsA[K], tapsB[K], &partsA[PartOf(K, kSteps, Parts)],
               &partsB[PartOf(K, kSteps, Parts)]),
         ...);
    }

    [[gnu::always_inline]] static void Step2(__m128i pairs, __m128i tapA, __m128i tapB, __m128i* a, __m128i* b) {
        *a = _mm_add_epi32(*a, _mm_madd_epi16(pairs, tapA));
        *b = _mm_add_epi32(*b, _mm_madd_epi16(pairs, tapB));
    }

public:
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
