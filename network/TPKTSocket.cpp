/*
 * Frames outgoing messages and cuts the received byte stream back into messages. Both send entry
 * points go through Send, which writes the header in place and passes the buffer to AsyncSocket.
 * On the way in, ProcessData repeats Reassemble over one received buffer, while header, frame and
 * skipBytes carry an unfinished frame over to the next. Finished messages leave through
 * TPKTReceive; a bad header ends in HeaderFailure.
 */
#include "network/TPKTSocket.h"

#include "kernel/OSBuf.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace {

constexpr int kLargestFrame = 0xFFFF;

}  // namespace

TPKTSocket::TPKTSocket() : AsyncSocket(true) {}

TPKTSocket::~TPKTSocket() {
    if (frame != nullptr)
        frame->Free();
    if (input != nullptr)
        input->Free();
}

AsyncSocket* TPKTSocket::GetNewSocket(int fd) {
    auto* accepted = new TPKTSocket();
    accepted->Create(type, fd);
    return accepted;
}

// ---- Sending --------------------------------------------------------------------------

int TPKTSocket::DataIndication(OSBuf* buf) { return Send(buf, "DataIndication"); }

int TPKTSocket::DataExpeditedIndication(OSBuf* buf) { return Send(buf, "DataExpeditedIndication"); }

int TPKTSocket::Send(OSBuf* buf, const char* how) {
    if (buf == nullptr)
        return kNotSent;
    if (trace.load() >= 2)
        Trace("%d TPKTSocket::%s - Sending %d bytes", descriptor.load(), how, buf->length);
    // The length field has 16 bits and counts the header too, so 65531 bytes is the longest
    // message.
    if (buf->length > kLargestFrame - kHeaderBytes) {
        os_print("%d TPKTSocket::%s - message of %d bytes does not fit a frame, not sent", descriptor.load(), how,
            buf->length);
        buf->Free();
        return kNotSent;
    }
    buf->PushDown(kHeaderBytes);
    buf->data[0] = kVersion;
    buf->data[1] = 0;
    // The length is read after PushDown and covers the whole frame: a 300-byte message gives 304,
    // sent as 0x01 0x30.
    buf->data[2] = static_cast<unsigned char>(buf->length >> 8);
    buf->data[3] = static_cast<unsigned char>(buf->length);
    return AsyncSocket::DataIndication(buf);
}

int TPKTSocket::DatagramIndication(OSBuf* buf, void*, void*) {
    if (buf != nullptr)
        buf->Free();
    return kNotSupported;
}

// ---- Receiving, on the monitor thread ---------------------------------------------------

void TPKTSocket::ProcessData(OSBuf* buf) {
    // An in-band event goes on as it is; it may come from a sender's thread,
    // so it leaves the reassembly alone.
    if (buf->length == 0) {
        AsyncSocket::ProcessData(buf);
        return;
    }
    // The loop ends only when this buffer is used up or dropped, so input is null again before the
    // next one arrives.
    input = buf;
    while (Reassemble()) {
    }
}

void TPKTSocket::TPKTReceive(OSBuf* buf) {
    if (trace.load() >= 2)
        Trace("%d TPKTSocket::TPKTReceive - Received %d bytes", descriptor.load(), buf->length);
    // The call must name the base class: this class's own ProcessData would parse the message as
    // framed bytes again.
    AsyncSocket::ProcessData(buf);
}

void TPKTSocket::DropInput() {
    if (input != nullptr)
        input->Free();
    input = nullptr;
}

void TPKTSocket::HeaderFailure() {
    DropInput();
    if (frame != nullptr)
        frame->Free();
    frame = nullptr;
    headerBytes = 0;
    Close();
    QueueDisconnect(ReasonError, 0);
}

bool TPKTSocket::StartFrame() {
    const int length = header[2] << 8 | header[3];
    if (length < kHeaderBytes) {
        os_print("%d TPKT HEADER FAILURE - LENGTH TOO SHORT!!!! %u", descriptor.load(), static_cast<unsigned>(length));
        os_print("%d TPKT Header %02x %02x %02x %02x", descriptor.load(), header[0], header[1], header[2], header[3]);
        HeaderFailure();
        return false;
    }
    headerBytes = 0;
    frame = length > kLargestPooledFrame ? AllocLarge(length) : OSBuf::TryAlloc(length + kReceiveRoom);
    if (frame == nullptr) {
        // The stream stays in step: the frame's bytes are read and dropped.
        os_print("%d TPKTSocket - no buffer for a frame of %d bytes, dropped", descriptor.load(), length);
        // May be 0 for a header-only frame; otherwise Reassemble discards this many bytes before
        // it looks for a header.
        skipBytes = length - kHeaderBytes;
        return true;
    }
    frame->owner = reinterpret_cast<uintptr_t>(&typeid(*this));
    // The frame is collected forwards into room for exactly its length.
    frame->data = frame->area + frame->size - length;
    // Reassemble gets the frame length back as area + size - data, so data must stay put until the
    // frame is complete.
    std::memcpy(frame->data, header, kHeaderBytes);
    frame->length = kHeaderBytes;
    return true;
}

// May leave input null, so callers test it again before touching it.
void TPKTSocket::Consume(int n) {
    input->data += n;
    input->length = static_cast<unsigned short>(input->length - n);
    if (input->length == 0)
        DropInput();
}

// True asks for another step, not always a finished frame: skipping bytes with input left over
// also returns true.
bool TPKTSocket::Reassemble() {
    if (input == nullptr)
        return false;
    if (skipBytes > 0) {
        const int skipped = std::min<int>(skipBytes, input->length);
        skipBytes -= skipped;
        Consume(skipped);
        return input != nullptr;
    }
    if (frame == nullptr) {
        // Only a frame's first byte is checked here; with headerBytes above 0 the input continues
        // a header split between two reads.
        if (headerBytes == 0 && input->data[0] != kVersion) {
            os_print("%d TPKT HEADER FAILURE !3!!!! 0x%02x", descriptor.load(), input->data[0]);
            HeaderFailure();
            return false;
        }
        const int moved = std::min<int>(kHeaderBytes - headerBytes, input->length);
        std::memcpy(header + headerBytes, input->data, static_cast<size_t>(moved));
        headerBytes += moved;
        Consume(moved);
        if (headerBytes < kHeaderBytes || !StartFrame())
            return false;
        if (frame == nullptr)
            return input != nullptr;  // dropped for want of a buffer
    }
    // A frame of just a header is complete without any further input.
    const int length = static_cast<int>(frame->area + frame->size - frame->data);
    if (input != nullptr) {
        // Takes no more than the frame lacks: with 6 bytes missing and 20 at hand, 14 stay in
        // input for the next frame.
        const int moved = std::min<int>(length - frame->length, input->length);
        std::memcpy(frame->data + frame->length, input->data, static_cast<size_t>(moved));
        frame->length = static_cast<unsigned short>(frame->length + moved);
        Consume(moved);
    }
    if (frame->length < length)
        return false;
    OSBuf* message = frame;
    frame = nullptr;
    message->data += kHeaderBytes;
    message->length = static_cast<unsigned short>(message->length - kHeaderBytes);
    // A zero length marks an in-band event in ProcessData, so an empty message is released here
    // and not passed up.
    if (message->length == 0)
        message->Free();
    else
        TPKTReceive(message);
    return true;
}
