#include "h323/SService.h"

#include "h323/H450Service.h"
#include "kernel/OSBuf.h"

std::atomic<int> SService::serviceCount{0};

SService::SService(int invokeId, int code) : invokeId(invokeId), code(code) { ++serviceCount; }

SService::SService(int invokeId, const char* oid) : invokeId(invokeId), code(0), oid(oid != nullptr ? oid : "") {
    ++serviceCount;
}

SService::~SService() { --serviceCount; }

bool SService::Answer(APDU* component) {
    answered = true;
    auto* pdu = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
    pdu->Add(component);
    bool sent = client->SendAnswer(pdu);
    // Without a bound call nobody takes the PDU; it goes with its buffers.
    if (!sent)
        pdu->Free();
    client->InvokeDone();
    return sent;
}

namespace {

// A context that belongs to no client, or that was answered, answers
// nothing; the buffer it was handed is released all the same.
bool Unattached(OSBuf* buf) {
    if (buf != nullptr)
        buf->Free();
    return false;
}

}  // namespace

bool SService::ReturnResult() {
    if (client == nullptr || answered)
        return false;
    return Answer(APDU::ReturnResult(invokeId));
}

bool SService::ReturnResult(int resultCode, OSBuf* result) {
    if (client == nullptr || answered)
        return Unattached(result);
    return Answer(APDU::ReturnResult(invokeId, resultCode, result));
}

bool SService::ReturnResult(const char* resultOid, OSBuf* result) {
    if (client == nullptr || answered)
        return Unattached(result);
    return Answer(APDU::ReturnResult(invokeId, resultOid, result));
}

bool SService::ReturnError(int errorCode, OSBuf* parameter) {
    if (client == nullptr || answered)
        return Unattached(parameter);
    return Answer(APDU::ReturnError(invokeId, errorCode, parameter));
}

bool SService::ReturnError(const char* errorOid, OSBuf* parameter) {
    if (client == nullptr || answered)
        return Unattached(parameter);
    return Answer(APDU::ReturnError(invokeId, errorOid, parameter));
}
