// What a peer sends on a signalling connection or a text feed goes through
// one of the two de-framers of the socket layer: the TPKT reassembly of
// TPKTSocket and the line splitting of LineSocket. The first input byte
// chooses the de-framer and the size of the reads the rest arrives in (and,
// for lines, the size of the line buffer); whatever the reads, the messages
// and lines that come out must be those a plain reading of the whole stream
// finds, and a bad TPKT header must end the connection.

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"
#include "network/LineSocket.h"
#include "network/TPKTSocket.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Stops with the broken expectation named, so that a finding explains itself.
void Require(bool held, const char* expectation) {
    if (held)
        return;
    std::fprintf(stderr, "broken: %s\n", expectation);
    std::abort();
}

class FrameCollector : public TPKTSocket {
public:
    void TPKTReceive(OSBuf* buf) override {
        frames.emplace_back(reinterpret_cast<const char*>(buf->data), buf->length);
        buf->Free();
    }
    std::vector<std::string> frames;
};

class LineCollector : public LineSocket {
public:
    explicit LineCollector(int maxLength) : LineSocket(maxLength) {}
    void Receive(char* line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

// The messages of a TPKT stream read in one go, and whether it breaks off
// at a bad header.
std::vector<std::string> ReadFrames(const uint8_t* data, size_t size, bool* bad) {
    std::vector<std::string> frames;
    *bad = false;
    for (size_t at = 0; at < size;) {
        if (data[at] != 3) {
            *bad = true;
            break;
        }
        if (size - at < 4)
            break;
        const size_t length = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
        if (length < 4) {
            *bad = true;
            break;
        }
        if (size - at < length)
            break;
        if (length > 4)
            frames.emplace_back(reinterpret_cast<const char*>(data + at + 4), length - 4);
        at += length;
    }
    return frames;
}

std::vector<std::string> ReadLines(const uint8_t* data, size_t size, int maxLength) {
    std::vector<std::string> lines;
    std::string line;
    bool overlong = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (byte == '\n' || byte >= 128)
            continue;
        if (byte == '\r') {
            // The line is handed on as a C string: it ends at a NUL.
            if (!overlong)
                lines.push_back(line.substr(0, line.find('\0')));
            line.clear();
            overlong = false;
        } else if (static_cast<int>(line.size()) < maxLength - 1) {
            line += static_cast<char>(byte);
        } else {
            overlong = true;
        }
    }
    return lines;
}

void FuzzTPKT(const uint8_t* data, size_t size, size_t piece) {
    auto* s = new FrameCollector();
    for (size_t at = 0; at < size && s->state.load() != AsyncSocket::kClosing; at += piece) {
        const size_t n = std::min(piece, size - at);
        s->ProcessData(OSBuf::Alloc(data + at, static_cast<int>(n)));
    }
    bool bad = false;
    const std::vector<std::string> expected = ReadFrames(data, size, &bad);
    Require(s->frames == expected, "the messages of a plain reading come out");
    Require((s->state.load() == AsyncSocket::kClosing) == bad, "a bad header, and only that, ends the connection");
    // The error event goes to the socket's owner, this thread.
    OSTrigger::TLSPoll();
    s->Free();
}

void FuzzLines(const uint8_t* data, size_t size, size_t piece, int maxLength) {
    auto* s = new LineCollector(maxLength);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        s->DataIndication(OSBuf::Alloc(data + at, static_cast<int>(n)));
    }
    Require(s->lines == ReadLines(data, size, maxLength), "the lines of a plain reading come out");
    delete s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    // The sockets' triggers belong to this thread, which runs them itself.
    OSTrigger::TLSInitialise();
    AsyncSocket::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    // Reads of 1 to 128 bytes.
    const size_t piece = 1 + (choice >> 1 & 0x7F);
    if ((choice & 1) == 0)
        FuzzTPKT(data + 1, size - 1, piece);
    else
        FuzzLines(data + 1, size - 1, piece, 1 + (choice >> 2 & 0x3F));
    return 0;
}
