#pragma once
// SService: the context of one supplementary-service operation in progress:
// an invoke this station sent and whose answer it awaits, or a received
// invoke that the station must answer. A received invoke's context answers
// it (a return result or a return error in a PDU of its own) through the
// call client it is attached to, which sends the PDU on its bound call and
// then takes the next received invoke. A context answers once: a second
// answer, or one after the client gave the invoke up, sends nothing.
//
// Contexts live on the call-control thread, owned by the client's list of
// sent invokes or by the received invoke's APDU. serviceCount counts the
// contexts alive, on any thread.

#include "h323/APDU.h"
#include "kernel/OSLink.h"

#include <atomic>
#include <string>

class H450Service;
class OSBuf;

// What a context needs of the call client it belongs to. The call client
// provides it: the PDU goes out at once through its bound call.
class SServiceClient {
public:
    virtual ~SServiceClient() = default;
    // Sends the PDU at once through the bound call; ownership passes. False,
    // with the PDU still the caller's, when no call is bound.
    virtual bool SendAnswer(H450Service* pdu) = 0;
    // The received invoke being handled is finished.
    virtual void InvokeDone() = 0;
};

class SService : public OSListObj {
public:
    SService(int invokeId, int code);
    SService(int invokeId, const char* oid);
    ~SService() override;
    SService(const SService&) = delete;
    SService& operator=(const SService&) = delete;

    // Each answers the received invoke with a PDU (interpretation
    // rejectAnyUnrecognizedInvokePdu) holding one returnResult or
    // returnError component for invokeId, with the result or parameter when
    // one is given (ownership passes), sends it through the client and then
    // tells the client the invoke is done. True when the PDU went to a call.
    // Without a client, or once answered, nothing is sent, and a given buffer
    // is released.
    virtual bool ReturnResult();
    virtual bool ReturnResult(int resultCode, OSBuf* result);
    virtual bool ReturnResult(const char* resultOid, OSBuf* result);
    virtual bool ReturnError(int errorCode, OSBuf* parameter);
    virtual bool ReturnError(const char* errorOid, OSBuf* parameter);

    // The identifier, null for a local code.
    const char* Oid() const { return oid.empty() ? nullptr : oid.c_str(); }

    static std::atomic<int> serviceCount;

    SServiceClient* client = nullptr;  // not owned; null until attached
    int invokeId;
    int code;         // 0 for an identifier
    std::string oid;  // empty for a local code
    // Answered already, or given up by its client: answers send nothing.
    bool answered = false;

private:
    bool Answer(APDU* component);
};
