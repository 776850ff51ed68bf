/*
 * Allocates an empty buffer, points it at separate heap storage and ties that storage's release to
 * the buffer's own callback.
 */
#include "tests/h323/LentBuffer.h"

#include "kernel/OSBuf.h"
#include "kernel/OSCallback.h"

#include <cstddef>

namespace {

void ReleaseStorage(OSObj*, void* storage, unsigned long) { delete[] static_cast<unsigned char*>(storage); }

}  // namespace

OSBuf* LendBuffer(int size) {
    OSBuf* buf = OSBuf::Alloc(0);
    auto* storage = new unsigned char[static_cast<std::size_t>(size)];
    buf->AddCallback(OSCallback::Alloc(nullptr, ReleaseStorage, nullptr, storage, 0), true);
    buf->area = storage;
    buf->size = size;
    // Starts one past the storage, so data must move down before bytes are written.
    buf->data = storage + size;
    buf->length = 0;
    return buf;
}
