/*
 * Cuts a received byte stream into text lines and sends text in pieces. The constructor binds the
 * object to its new socket; DataIndication then collects bytes through Append and calls Receive at
 * each carriage return. The partial line, its length and the overlong mark outlive a call, so a
 * line may be spread over several buffers.
 */
#include "network/LineSocket.h"

#include "common/UString.h"
#include "kernel/OSBuf.h"
#include "network/AsyncSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

LineSocket::LineSocket(int maxLength)
    : socket(new AsyncSocket(true)),
      // Room for at least the terminator of an empty line.
      line(new char[static_cast<size_t>(std::max(maxLength, 1))]),
      maxLength(std::max(maxLength, 1)) {
    socket->Bind(this);
    socket->Create(SOCK_STREAM, 0, 0, false);
}

LineSocket::~LineSocket() {
    socket->UnBind();
    socket->Free();
}

int LineSocket::Connect(SockAddr address) { return socket->Connect(address.Address(), address.Port()); }

int LineSocket::DataIndication(OSBuf* buf) {
    for (unsigned short i = 0; i < buf->length; ++i) {
        const unsigned char byte = buf->data[i];
        if (byte == '\n' || byte >= 128)
            continue;
        if (byte != '\r') {
            Append(byte);
            continue;
        }
        if (overlong) {
            os_print("LineSocket - line longer than %d bytes dropped", maxLength - 1);
        } else {
            line[lineLength] = 0;
            Receive(line.get());
        }
        lineLength = 0;
        overlong = false;
    }
    buf->Free();
    // Deletion comes last, after the loop and the buffer's release, because no member may be
    // touched after it.
    if (deleteAfterDelivery)
        delete this;
    return 0;
}

// With maxLength 4, three characters fit; a fourth sets overlong, and the whole line is dropped at
// its carriage return, not cut short.
void LineSocket::Append(unsigned char byte) {
    // One byte stays for the terminator.
    if (lineLength >= maxLength - 1) {
        overlong = true;
        return;
    }
    line[lineLength++] = static_cast<char>(byte);
}

int LineSocket::ConnectIndication(OSIOAddress*) { return 0; }

int LineSocket::DisconnectIndication(OSIOReason, int) { return 0; }

int LineSocket::Send(OSBuf* buf) { return socket->DataIndication(buf); }

int LineSocket::Send(const char* text) {
    const size_t total = text != nullptr ? std::strlen(text) : 0;
    // A text of 4000 bytes goes out as 1600, 1600 and 800; a null or empty text sends nothing and
    // returns 0.
    for (size_t at = 0; at < total; at += kSendPiece) {
        const int piece = static_cast<int>(std::min<size_t>(kSendPiece, total - at));
        const int result = Send(OSBuf::Alloc(reinterpret_cast<const unsigned char*>(text + at), piece));
        if (result != 0)
            return result;
    }
    return 0;
}

int LineSocket::SendF(const char* format, ...) {
    UString text;
    va_list args;
    va_start(args, format);
    const int length = text.vFormat(format, args);
    va_end(args);
    if (length < 0)
        return AsyncSocket::kNotSent;
    return Send(static_cast<char*>(text));
}

void LineSocket::Receive(char*) {}
