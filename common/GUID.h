#pragma once
// GUIDs: 16-byte identifiers made from the system time, a clock sequence and
// the station's MAC address, with their 36-character text form. They give
// H.323 calls and conferences their identities and SIP its Call-IDs, tags and
// branches. Every routine may be called from any thread; the clock sequence
// and the configured MAC are kept under the module's own lock.
//
// Layout: bytes 0-3 the microseconds and 4-7 the seconds of the system time,
// least significant byte first, the high nibble of byte 7 being the version 1;
// bytes 8-9 the 14-bit clock sequence with the variant bits 10 on top of byte
// 8; bytes 10-15 the MAC, or random bytes with the top bit of byte 10 set
// while no MAC is known.

#include <cstdint>

constexpr int kGUIDSize = 16;
constexpr int kGUIDTextSize = 37;  // 36 characters and the terminator

// Builds a new GUID into out with mac (6 bytes) or, when null, the MAC set by
// GUIDSetMac; returns out.
unsigned char* BuildGUID(unsigned char* out, const unsigned char* mac);
// Sets the 6-byte MAC of later GUIDs that are given none; null forgets it, so
// that random bytes stand in again. The H.323 stack sets it at start-up from
// the primary interface's address.
void GUIDSetMac(const unsigned char* mac);
// Writes the text form, lowercase hex in groups of 4, 2, 2, 2 and 6 bytes
// joined by "-", and its terminator (kGUIDTextSize bytes) into out; returns out.
char* GUIDToString(const unsigned char* guid, char* out);
// Reads the text form (either case), optionally in double quotes, into out.
// An empty or null text gives 16 zero bytes. Anything but the text form fails:
// out is then 16 zero bytes and the result false.
bool GUIDFromString(unsigned char* out, const char* text);
// The byte whose two hex digits (either case) are at p; a character that is
// not a hex digit counts as 0, and nothing after a terminator is read.
unsigned char aschex(const char* p);

// Test seam: replaces the system time that GUIDs are built from, so that a
// test can build two GUIDs in one microsecond or with the clock set back.
// Null restores the system time.
namespace GUIDSeam {
using TimeSource = void (*)(uint32_t* seconds, uint32_t* microseconds);
void SetTimeSource(TimeSource source);
}  // namespace GUIDSeam
