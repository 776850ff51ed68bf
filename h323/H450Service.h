#pragma once
// H450Service: one H.450.1 supplementary-service PDU, as it rides in an
// H.225.0 message: an interpretation, the optional source and destination
// entities, and its remote-operation components (APDUs) in order. The H.323
// call and the SIP call build these for the services they invoke or answer,
// and take received ones apart.
//
// A PDU lives on the call-control thread; it owns its entity record and its
// components, and is owned by the message or queue that carries it.
// msgTrace is the process-wide switch of the service traces (-debug-h450).

#include "h323/APDU.h"
#include "h323/NetworkFacilityExtension.h"
#include "h323/tables/H4501_module.h"
#include "kernel/OSLink.h"

#include <atomic>
#include <memory>

class Asn;
class OSBuf;
class PERStream;

class H450Service : public OSLinkListObj {
public:
    enum InterpretationApdu : int32_t {
        discardAnyUnrecognizedInvokePdu = H4501::InterpretationApdu::discardAnyUnrecognizedInvokePdu,
        clearCallIfAnyInvokePduNotRecognized = H4501::InterpretationApdu::clearCallIfAnyInvokePduNotRecognized,
        rejectAnyUnrecognizedInvokePdu = H4501::InterpretationApdu::rejectAnyUnrecognizedInvokePdu,
    };

    explicit H450Service(InterpretationApdu interpretation);
    ~H450Service() override;
    H450Service(const H450Service&) = delete;
    H450Service& operator=(const H450Service&) = delete;
    static H450Service* Alloc(InterpretationApdu interpretation);
    void Free() override;

    // Appends a component; ownership passes.
    void Add(APDU* apdu);
    // Create the entity record when absent, set the entity type and, when a
    // text is given, a copy of it as the address.
    void SetSource(NetworkFacilityExtension::EntityType type, const char* digits);
    void SetSource(NetworkFacilityExtension::EntityType type, const wchar_t* id);
    void SetDestination(NetworkFacilityExtension::EntityType type, const char* digits);
    void SetDestination(NetworkFacilityExtension::EntityType type, const wchar_t* id);

    // PER-encodes the PDU (an H4501SupplementaryService) into the buffer:
    // the bytes written, or a negative result on failure.
    virtual int SysToNet(unsigned char* buffer, int size);
    // PER-decodes a received PDU and takes its entities, interpretation and
    // components: the bytes read, or a negative result on failure.
    virtual int NetToSys(const unsigned char* bytes, int length);

    // PER-encodes a value into a new buffer holding just the encoding; null
    // when the encoding is empty or fails. A failure's text and offset go to
    // error and errorAt when they are given.
    static OSBuf* EncodeArg(const Asn& value, const char** error = nullptr, int* errorAt = nullptr);
    // PER-decodes a buffer into the value: the PER result, negative on
    // failure (an empty buffer fails at offset 0).
    static int DecodeArg(Asn& value, OSBuf* buf, const char** error = nullptr, int* errorAt = nullptr);
    // Prints a PDU value, with the argument or result of the maker's login
    // operation left out.
    static void PrintPdu(const Asn& pdu, int indent);

    static std::atomic<int> msgTrace;

    std::unique_ptr<NetworkFacilityExtension> entity;
    InterpretationApdu interpretation;
    OSIndirectList apdus{1};  // owns its APDUs

private:
    NetworkFacilityExtension& Entity();
};
