#pragma once
// Q.931 messages to and from bytes, for the tests of the messages and of
// what is built on them.

#include <cstdint>
#include <vector>

class Q931Message;

// The message's encoding in a fresh buffer; empty (the test fails) when
// SysToNet refuses it.
std::vector<uint8_t> EncodeQ931(Q931Message& message);
// SysToNet's result for the message in a fresh buffer.
int EncodeQ931Result(Q931Message& message);
// NetToSys of the bytes: its result.
int DecodeQ931(Q931Message& message, const std::vector<uint8_t>& bytes);
