#pragma once
// The round trip of a decoded Q.931 or H.225.0 message: it encodes, and
// encoding what that decodes to, twice over, gives the same bytes again.
// Two rounds, because repeated elements go out in the reverse of the order
// they were added, so that one round may swap them and the next swaps them
// back; elements that are never sent (other codesets, shifts, a second
// single-octet element of a kind) are gone after the first encoding.

#include "h323/Q931Message.h"
#include "kernel/OSBuf.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstring>
#include <string>
#include <vector>

// A buffer over memory of the caller's, with the area set so that pushes
// are checked against it.
inline OSBuf* Over(std::vector<unsigned char>& memory, int length) {
    OSBuf* buf = OSBuf::Alloc(0);
    buf->area = memory.data();
    buf->size = static_cast<int>(memory.size());
    buf->data = memory.data() + memory.size() - length;
    buf->length = static_cast<unsigned short>(length);
    return buf;
}

// The message's encoding; false when it is refused, with its error.
template <class Message>
bool EncodeMessage(Message& message, std::vector<unsigned char>& bytes, std::string& error) {
    std::vector<unsigned char> room(70000);
    OSBuf* out = Over(room, 0);
    const int n = message.SysToNet(out);
    if (n >= 0)
        bytes.assign(out->data, out->data + out->length);
    else
        error = message.GetLastError() != nullptr ? message.GetLastError() : "";
    out->Free();
    return n >= 0;
}

// Decodes the bytes into a new message made by make, and encodes that.
template <class Make>
std::vector<unsigned char> Round(const std::vector<unsigned char>& bytes, Make make) {
    std::vector<unsigned char> input(bytes);
    auto message = make();
    OSBuf* in = Over(input, static_cast<int>(input.size()));
    const int result = message->NetToSys(in);
    in->Free();
    FuzzRequire(result >= 0, "an encoding decodes");
    std::vector<unsigned char> again;
    std::string error;
    FuzzRequire(EncodeMessage(*message, again, error), error.c_str());
    return again;
}

// acceptable tells a refusal of the first encoding that is by design.
//
// A decoding keeps at most Q931Message::kMaxElements elements, the bound on
// what a peer may make us store, while the encoder sends all it holds. A
// message with more than that (a decoding that reached the bound, to which
// the ISDN checks then added the default cause) therefore loses its last
// elements on the way back by design. For such a message the round trip
// starts from the second encoding, the one of what a decoding kept.
template <class Message, class Make, class Acceptable>
void RequireMessageRoundTrip(Message& message, Make make, Acceptable acceptable) {
    std::vector<unsigned char> first;
    std::string error;
    if (!EncodeMessage(message, first, error)) {
        FuzzRequire(acceptable(error), error.c_str());
        return;
    }
    if (message.Count() > Q931Message::kMaxElements)
        first = Round(first, make);
    const std::vector<unsigned char> third = Round(Round(first, make), make);
    FuzzRequire(third == first, "decoding the encoding gives the same message");
}
