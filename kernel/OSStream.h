#pragma once
// OSStream: a queue of message buffers read as one sequence of bytes, with
// an optional packing of small buffers into fewer large ones and limits on
// the bytes and buffers held. Each buffer added to a packing stream is a
// chunk whose first-list callbacks run once all of its bytes have been
// consumed (taken with Get, Discard or Getc), so a sender learns when the
// reader has taken its data. Belongs to one thread or a lock of its owner.
//
// The generic queue operations (Append, Remove) also work on a stream but
// leave the byte count and the chunks alone.

#include "kernel/OSQueue.h"

#include <cstdint>

class OSStream : public OSQueue {
public:
    OSStream(int compressible, char deleteContents);
    ~OSStream() override;

    // Ownership of the buffer passes to the stream.
    void Add(OSBuf* buf);
    // A new buffer (with header room) holding a copy of the bytes.
    void Add(const unsigned char* data, unsigned short len);
    void Add(const char* text);
    // Takes the first buffer out; null when empty.
    OSBuf* Get();
    // Removes n bytes from the front; returns the number removed.
    unsigned long Discard(unsigned long n);
    // Copies up to len bytes starting offset bytes in, without removing them.
    unsigned long Read(unsigned long offset, unsigned long len, unsigned char* out);
    // The next byte (0 to 255), removed; -1 when the stream is empty.
    int Getc();
    // 1 and the next byte in out, removed; 0 when empty.
    int Get(unsigned char* out);
    // The byte limit or the buffer-count limit is reached; with no byte limit
    // set (0) a stream reports full.
    bool IsFull() const;
    void SetMaxFragment(unsigned short bytes) { maxFragment = bytes; }
    void SetMaxLength(unsigned long bytes, unsigned long buffers);
    void SetCompressible(signed char value) { compressible = value; }
    // Frees every buffer, then runs the callbacks of every pending chunk.
    void Flush() override;

    unsigned long Length() const { return totalLength; }

    uint32_t totalLength = 0;
    unsigned short maxFragment = 10000;
    uint32_t maxLength = 0;
    uint32_t maxBuffers = 1000000;
    signed char compressible;

    static constexpr int kChunks = 32;
    struct Chunk {
        OSLinkHead callbacks;
        uint32_t bytes = 0;
    };
    Chunk chunks[kChunks];
    int writeIndex = 0;
    int readIndex = 0;

private:
    // Accounts n bytes taken from the front: chunks whose bytes are all
    // consumed run their callbacks.
    void Consumed(unsigned long n);
    OSBuf* First() const;
};
