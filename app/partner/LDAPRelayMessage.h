#pragma once
// LDAPRelayMessage: one message of the directory relay, as the payload of a
// type-2 partner frame: the operation (open, close, data), the big-endian
// session id, then the bytes (an open's "host:port", or data). A message
// read from a frame points into it; a plain value, used on the thread that
// holds the frame.

#include <cstddef>
#include <cstdint>
#include <string>

class OSBuf;

class LDAPRelayMessage {
public:
    enum Operation : unsigned char { kOpen = 0, kClose = 1, kData = 2 };
    // Operation and session id.
    static constexpr size_t kHeader = 5;
    // The most bytes one message carries and one write to a socket is
    // given: they must fit a pooled buffer with its headers, while a frame
    // from the other station may hold up to 64 KiB.
    static constexpr size_t kPiece = 1400;

    // Reads a message from a frame; false when the frame is shorter than
    // the header.
    static bool Read(const unsigned char* frame, size_t len, LDAPRelayMessage& out);
    // Splits an open's text at its first ':' into host and port; false
    // without a ':'. The port is 0 unless the rest is a plain decimal 1 to
    // 65535.
    static bool Target(const unsigned char* text, size_t len, std::string& host, unsigned short& port);
    // The message: operation, session id, then len (at most kPiece) bytes;
    // null when no buffer can be had.
    static OSBuf* Write(Operation op, uint32_t sessionId, const unsigned char* data, size_t len);

    unsigned char operation = 0;
    uint32_t sessionId = 0;
    const unsigned char* data = nullptr;
    size_t length = 0;
};
