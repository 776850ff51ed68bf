#pragma once
// H.245 messages and fast-start elements to and from bytes, for the tests
// of the messages and of what is built on them. Messages are encoded into
// lent storage (LentBuffer), since their scratch area is larger than any
// pool buffer.

#include <cstdint>
#include <vector>

class FastStart;
class H245Message;
// The message's encoding; empty (the test fails) when SysToNet refuses it.
std::vector<uint8_t> EncodeH245(H245Message& message);
// SysToNet's result for the message in a fresh lent buffer.
int EncodeH245Result(H245Message& message);
// NetToSys of the bytes: its result.
int DecodeH245(H245Message& message, const std::vector<uint8_t>& bytes);
// The element's encoding; empty (the test fails) when SysToNet refuses it.
std::vector<uint8_t> EncodeFastStart(FastStart& element);
