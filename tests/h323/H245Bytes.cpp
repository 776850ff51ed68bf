/*
 * Turns H.245 messages and fast-start elements into bytes and back. Each function allocates a
 * buffer, passes it to SysToNet or NetToSys and frees it on success and failure alike, so callers
 * hold only vectors and result codes.
 */
#include "tests/h323/H245Bytes.h"

#include "h323/FastStart.h"
#include "h323/H245Message.h"
#include "kernel/OSBuf.h"
#include "tests/h323/LentBuffer.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> BytesOf(int n, OSBuf* buf, const char* what) {
    std::vector<uint8_t> bytes;
    // The bytes are copied out before the buffer is freed.
    if (n > 0)
        bytes.assign(buf->data, buf->data + buf->length);
    else
        ADD_FAILURE() << what << " SysToNet refused the value: " << n;
    buf->Free();
    return bytes;
}

}  // namespace

std::vector<uint8_t> EncodeH245(H245Message& message) {
    OSBuf* buf = LendBuffer();
    return BytesOf(message.SysToNet(buf), buf, "H245Message");
}

int EncodeH245Result(H245Message& message) {
    OSBuf* buf = LendBuffer();
    int n = message.SysToNet(buf);
    buf->Free();
    return n;
}

int DecodeH245(H245Message& message, const std::vector<uint8_t>& bytes) {
    OSBuf* buf = OSBuf::Alloc(bytes.data(), static_cast<int>(bytes.size()));
    int result = message.NetToSys(buf);
    buf->Free();
    return result;
}

std::vector<uint8_t> EncodeFastStart(FastStart& element) {
    // Scratch area plus 100 bytes of room; the scratch area alone has to fit.
    OSBuf* buf = OSBuf::Alloc(FastStart::kScratchSize + 100);
    return BytesOf(element.SysToNet(buf), buf, "FastStart");
}
