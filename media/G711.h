#pragma once
// G.711 coding: table-driven conversion between 16-bit linear samples and
// A-law codes, and between A-law and µ-law codes. µ-law is never coded from
// linear samples directly; it is always reached through A-law, so that both
// laws carry exactly the same quantisation. Plain functions over constant
// tables: callable from any thread, nothing is allocated.

#include <array>
#include <cstdint>

// The ITU-T G.711 A-law expansion of each code.
extern const std::array<int16_t, 256> alawToLinearTable;
// The A-law code of every 16-bit sample, indexed by the sample taken as
// unsigned: 64 KB for an encoder without branches.
extern const std::array<uint8_t, 65536> linearToAlawTable;
// The µ-law code of each A-law code's value (with one historical exception:
// A-law 0x2A gives µ-law 0x02).
extern const std::array<uint8_t, 256> alawToUlawTable;
// The A-law code of each µ-law code's value.
extern const std::array<uint8_t, 256> ulawToAlawTable;

// n samples or codes each; nothing happens for n <= 0.
void AlawToLinear(const unsigned char* in, short* out, int n);
void LinearToAlaw(const short* in, unsigned char* out, int n);
// In place.
void AlawToUlaw(unsigned char* codes, int n);
void UlawToAlaw(unsigned char* codes, int n);
// Expands each code into two equal samples (2n outputs); returns 0.
int AlawToLinear2(const unsigned char* in, short* out, int n);
// Encodes every second of 2n input samples (n outputs); returns 0.
int LinearToAlaw2(const short* in, unsigned char* out, int n);
