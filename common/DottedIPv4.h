#pragma once
// The one reader of dotted IPv4 text in the program. Every place that takes
// an address from a setting, a peer's message or a host text asks it, so
// that a text is an address everywhere or nowhere. It is strict: exactly
// four decimal octets of 0 to 255 joined by "."; no short forms ("1",
// "10.1"), no octal or hexadecimal ("010.0.0.1", "0x7f.0.0.1"), no sign, no
// blank and nothing after the fourth octet. Pure function, any thread.

#include <cstddef>
#include <cstdint>
#include <string>

// Reads text[0, length) as a dotted address and stores it in host byte order
// in *address; false, with *address unchanged, for anything else.
[[nodiscard]] bool ReadDottedIPv4(const char* text, std::size_t length, uint32_t* address);
// The same for a text ending at its first NUL; a null text is no address.
[[nodiscard]] bool ReadDottedIPv4(const char* text, uint32_t* address);
// The same for the whole string, NUL bytes included (a string with one is no address).
[[nodiscard]] bool ReadDottedIPv4(const std::string& text, uint32_t* address);
