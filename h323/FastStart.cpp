/*
 * Codes one OpenLogicalChannel to or from a buffer through H245Message, keeping the error text.
 */
#include "h323/FastStart.h"

#include "h323/H245Message.h"
#include "h323/tables/H245_module.h"

FastStart::FastStart() : Asn(H245_module, H245_OpenLogicalChannel) {}

FastStart* FastStart::Alloc() { return new FastStart(); }

int FastStart::SysToNet(OSBuf* buf) {
    const char* error = nullptr;
    int n = H245Message::EncodeInFront(*this, buf, kScratchSize, &error);
    // Success clears the text, so an earlier failure is not reported again; a std::string cannot
    // be assigned null.
    lastError = error != nullptr ? error : "";
    return n;
}

int FastStart::NetToSys(OSBuf* buf) {
    const char* error = nullptr;
    int n = H245Message::Decode(*this, buf, &error);
    lastError = error != nullptr ? error : "";
    return n;
}
