#pragma once
// Buffers lent storage of their own, as the signalling connections lend it
// for what they send: room for a message's scratch areas, which no pool
// buffer has.

class OSBuf;

// What a signalling connection lends for one message.
constexpr int kSignallingBufferSize = 5170;

// A pool-0 buffer lent size bytes, with its data at their end; the storage
// goes back when the buffer is released.
OSBuf* LendBuffer(int size = kSignallingBufferSize);
