/*
 * Keeps a byte stream as a chain of buffers and lets senders learn when their bytes have been
 * read. Add links a buffer as it is or, on a packing stream, splits it, notes its length and
 * callbacks in a ring of chunk slots and merges its bytes into the last buffer. Get, Discard and
 * Getc take bytes from the front and report them to Consumed, which lowers totalLength and retires
 * slots in the order they were filled. Callbacks run inside these calls.
 */
#include "kernel/OSStream.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"

#include <cstring>

OSStream::OSStream(int compressible, char deleteContents)
    : OSQueue(deleteContents), compressible(static_cast<signed char>(compressible)) {}

OSStream::~OSStream() { OSStream::Flush(); }

OSBuf* OSStream::First() const {
    // The list is circular: a head that links to itself holds nothing.
    return next == this ? nullptr : static_cast<OSBuf*>(static_cast<OSLinkListObj*>(next));
}

void OSStream::Add(OSBuf* buf) {
    if (buf == nullptr)
        return;
    if (!compressible) {
        totalLength += buf->length;
        Append(buf);
    } else {
        // Pieces are copied into pooled buffers, so a piece is never larger
        // than the largest pool holds behind its header room.
        int largest = static_cast<int>(KERNELCFG->bufSize[3]) - static_cast<int>(KERNELCFG->headerRoom) - 1;
        unsigned short piece = maxFragment;
        if (largest > 0 && piece > largest)
            piece = static_cast<unsigned short>(largest);
        // With a piece of 10000, a buffer of 25000 bytes adds two copies of 10000 and keeps the
        // last 5000. The callbacks stay with that remainder, so they run after the copied pieces
        // are consumed too. A piece of 0 turns splitting off.
        while (piece != 0 && buf->length > piece) {
            Add(OSBuf::Alloc(buf->data, piece));
            buf->data += piece;
            buf->length = static_cast<unsigned short>(buf->length - piece);
        }
        // One slot stays unused so that equal indexes mean an empty ring: 32 slots hold at most 31
        // pending chunks.
        int after = (writeIndex + 1) % kChunks;
        if (after != readIndex) {
            chunks[writeIndex].bytes = buf->length;
            OSCallback::MoveList(&buf->callbacks, &chunks[writeIndex].callbacks);
            writeIndex = after;
        } else {
            // Every slot is pending: the newest chunk grows, so its callbacks
            // run once these bytes are consumed as well, never earlier.
            Chunk& newest = chunks[(writeIndex + kChunks - 1) % kChunks];
            newest.bytes += buf->length;
            OSCallback::MoveList(&buf->callbacks, &newest.callbacks);
        }
        // Counted before Compact, which may leave nothing of the buffer to append.
        totalLength += buf->length;
        OSBuf* rest = buf;
        if (prev != this)
            rest = static_cast<OSBuf*>(static_cast<OSLinkListObj*>(prev))->Compact(buf, maxFragment);
        if (rest != nullptr)
            Append(rest);
    }
    // Over the limit the oldest data is dropped through Get, so its bytes count as consumed and
    // its callbacks run.
    while (count > maxBuffers) {
        if (OSBuf* oldest = Get())
            oldest->Free();
    }
}

void OSStream::Add(const unsigned char* data, unsigned short len) { Add(OSBuf::Alloc(data, len)); }

void OSStream::Add(const char* text) {
    std::size_t len = text != nullptr ? std::strlen(text) : 0;
    Add(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned short>(len > 0xFFFF ? 0xFFFF : len));
}

// With slots of 100 and 50 bytes and n 120, the first empties and runs its callbacks, the second
// keeps 30 and ends the loop. A slot of 0 bytes at the front is retired even when n is 0.
void OSStream::Consumed(unsigned long n) {
    totalLength = n > totalLength ? 0 : static_cast<uint32_t>(totalLength - n);
    while (readIndex != writeIndex) {
        Chunk& chunk = chunks[readIndex];
        uint32_t take = n < chunk.bytes ? static_cast<uint32_t>(n) : chunk.bytes;
        chunk.bytes -= take;
        n -= take;
        if (chunk.bytes != 0)
            break;
        // The slot is free before its callbacks run: one may add to the stream.
        OSLinkHead done;
        OSCallback::MoveList(&chunk.callbacks, &done);
        readIndex = (readIndex + 1) % kChunks;
        OSCallback::RunList(&done);
    }
}

OSBuf* OSStream::Get() {
    OSBuf* buf = First();
    if (buf == nullptr)
        return nullptr;
    Remove(buf);
    Consumed(buf->length);
    return buf;
}

unsigned long OSStream::Discard(unsigned long n) {
    unsigned long removed = 0;
    while (removed < n) {
        OSBuf* buf = First();
        if (buf == nullptr)
            break;
        unsigned long rest = n - removed;
        // With two buffers of 10 and n 15, the first is freed whole and the second stays linked,
        // its data moved on by 5.
        if (buf->length <= rest) {
            Remove(buf);
            removed += buf->length;
            Consumed(buf->length);
            buf->Free();
        } else {
            buf->data += rest;
            buf->length = static_cast<unsigned short>(buf->length - rest);
            removed += rest;
            Consumed(rest);
        }
    }
    return removed;
}

unsigned long OSStream::Read(unsigned long offset, unsigned long len, unsigned char* out) {
    unsigned long copied = 0;
    OSListIterator it(this);
    for (OSListObj* o; copied < len && (o = it.Next()) != nullptr;) {
        auto* buf = static_cast<OSBuf*>(static_cast<OSLinkListObj*>(o));
        // Buffers wholly before offset are skipped: offset 12 over a first buffer of 10 becomes 2
        // in the second.
        if (offset >= buf->length) {
            offset -= buf->length;
            continue;
        }
        unsigned long n = buf->length - offset;
        if (n > len - copied)
            n = len - copied;
        std::memcpy(out + copied, buf->data + offset, n);
        copied += n;
        offset = 0;
    }
    return copied;
}

int OSStream::Getc() {
    if (totalLength == 0)
        return -1;
    OSBuf* buf;
    // Empty buffers in front hold no byte to return.
    while ((buf = First()) != nullptr && buf->length == 0) {
        Remove(buf);
        Consumed(0);
        buf->Free();
    }
    if (buf == nullptr)
        return -1;
    int c = buf->data[0];
    ++buf->data;
    --buf->length;
    // Unlinked before Consumed, since a callback that adds to the stream could otherwise pack new
    // bytes into the emptied buffer.
    if (buf->length == 0)
        Remove(buf);
    Consumed(1);
    if (buf->length == 0)
        buf->Free();
    return c;
}

int OSStream::Get(unsigned char* out) {
    int c = Getc();
    if (c < 0)
        return 0;
    *out = static_cast<unsigned char>(c);
    return 1;
}

bool OSStream::IsFull() const { return totalLength >= maxLength || count >= maxBuffers; }

void OSStream::SetMaxLength(unsigned long bytes, unsigned long buffers) {
    maxLength = static_cast<uint32_t>(bytes);
    maxBuffers = static_cast<uint32_t>(buffers);
}

void OSStream::Flush() {
    // Consumed is not used here: the callbacks wait until the list is empty.
    while (OSBuf* buf = First()) {
        Remove(buf);
        buf->Free();
    }
    while (readIndex != writeIndex) {
        Chunk& chunk = chunks[readIndex];
        OSLinkHead done;
        OSCallback::MoveList(&chunk.callbacks, &done);
        chunk.bytes = 0;
        readIndex = (readIndex + 1) % kChunks;
        OSCallback::RunList(&done);
    }
    totalLength = 0;
}
