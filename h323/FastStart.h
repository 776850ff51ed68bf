#pragma once
// FastStart: one fast-start element, the H.245 OpenLogicalChannel that a
// Setup proposes or an answer accepts, PER-coded into one entry of an
// H.225.0 message's fastStart list. A value of the call-control thread,
// owned by whoever made it; it keeps the text of its last coding error.

#include "h323/Asn.h"

#include <string>

class OSBuf;

class FastStart : public Asn {
public:
    // The area an element is encoded into, in front of the buffer's contents.
    static constexpr int kScratchSize = 1024;

    FastStart();
    static FastStart* Alloc();

    // Encodes the value into the buffer (expected empty): the buffer then
    // holds the encoding alone. Returns its length, or a negative result
    // with lastError set and the buffer left empty, also for a buffer
    // without room for the scratch area.
    int SysToNet(OSBuf* buf);
    // Decodes the buffer's contents into this (empty) value: the PER
    // result, negative with lastError set on failure.
    int NetToSys(OSBuf* buf);

    // The text of the last coding error, null when there was none.
    const char* GetLastError() const { return lastError.empty() ? nullptr : lastError.c_str(); }

private:
    std::string lastError;
};
