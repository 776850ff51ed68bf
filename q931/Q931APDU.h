#pragma once
// Q931APDU: one remote-operations component (invoke, return result, return
// error, reject) as a Facility information element of an ISDN call carries
// it, with its own compact BER encoder and decoder and the names of the
// operations, errors and problems the ISDN supplementary services use.
//
// A component lives on the thread of the ISDN access that received or sends
// it. It owns its operation text and its argument buffer.
//
// What is written: the protocol profile octet 0x91, the component with
// lengths in short or long form, integers in the fewest octets of their
// two's complement (200 is 00 C8), a linked id as [0] IMPLICIT, the result
// of a return result as a SEQUENCE, the problem of a reject as
// [category] IMPLICIT. What is read besides: an integer of one to four
// octets taken as unsigned (an old writer's C8 is 200), and the constructed
// forms A0 for a linked id or a result and A0 + category for a problem.

#include "kernel/OSLink.h"

#include <cstdint>
#include <string>

class OSBuf;

class Q931APDU : public OSListObj {
public:
    enum ServiceType : int32_t {
        kInvoke = 0,
        kReturnResult = 1,
        kReturnError = 2,
        kReject = 3,
        kNone = 255,
    };
    // category << 8 | value.
    using Problem = int32_t;
    enum ProblemCategory : int32_t { General = 0, InvokeProblem = 1, ResultProblem = 2, ErrorProblem = 3 };
    static constexpr Problem kUnrecognizedOperation = InvokeProblem << 8 | 1;
    static constexpr Problem kResourceLimitation = InvokeProblem << 8 | 3;

    static constexpr unsigned char kRemoteOperations = 0x11;  // protocol profile
    static constexpr int kMaxInteger = 4;                     // octets

    Q931APDU(ServiceType type, int invokeId, int linkedId);
    // Decodes a component from the Facility element's contents (from the
    // protocol profile octet on). A component that does not decode is
    // traced with a dump and keeps what was read before the fault;
    // Decoded() then says false.
    Q931APDU(const unsigned char* bytes, int length);
    ~Q931APDU() override;
    Q931APDU(const Q931APDU&) = delete;
    Q931APDU& operator=(const Q931APDU&) = delete;

    // The argument, result or parameter buffer passes to the new component.
    static Q931APDU* Invoke(int invokeId, int opcode, OSBuf* arg);
    static Q931APDU* Invoke(int invokeId, const char* oid, OSBuf* arg);
    static Q931APDU* Invoke(int invokeId, int linkedId, int opcode, OSBuf* arg);
    static Q931APDU* Invoke(int invokeId, int linkedId, const char* oid, OSBuf* arg);
    static Q931APDU* ReturnResult(int invokeId);
    static Q931APDU* ReturnResult(int invokeId, int opcode, OSBuf* result);
    static Q931APDU* ReturnResult(int invokeId, const char* oid, OSBuf* result);
    static Q931APDU* ReturnError(int invokeId, int errcode, OSBuf* param);
    static Q931APDU* ReturnError(int invokeId, const char* oid, OSBuf* param);
    static Q931APDU* Reject(int invokeId, Problem problem);
    static Q931APDU* Reject(Problem problem);

    void SetOpcode(int value);
    void SetOpcode(const char* oid);
    void Init();

    // Writes the Facility element's contents from octet 1 and returns their
    // length; -1 when they do not fit size octets. An identifier operation
    // is written by its value. A type above 3 writes the profile octet only.
    int Encode(unsigned char* out, int size) const;

    bool Decoded() const { return decoded; }
    bool HasOpcode() const { return hasOpcode; }

    static const char* GetOpcodeString(int opcode);
    static const char* GetOpcodeString(const char* oid);
    static const char* GetErrcodeString(int errcode);
    static const char* GetErrcodeString(const char* oid);
    static const char* GetProblemString(int problem);
    // One console line per 16 octets: offset, octets, printable characters.
    static void HexDump(const unsigned char* bytes, int length);

    // A BER element read from bytes: tag, the contents and the octets it
    // took; false when it runs past length or its length form is not one
    // of the short form, 0x81 nn or 0x82 nn nn.
    struct Element {
        unsigned char tag = 0;
        const unsigned char* contents = nullptr;
        int length = 0;
        int used = 0;
    };
    static bool ReadElement(const unsigned char* bytes, int length, Element& element);
    // The contents as an unsigned integer of one to four octets; false for
    // none or more.
    static bool ReadInteger(const Element& element, int32_t& value);
    // The dotted text of an object identifier's contents; false when an arc
    // does not fit 32 bits or the text would pass 1024 characters.
    static bool ReadOID(const unsigned char* bytes, int length, std::string& text);

    ServiceType type = kNone;
    int32_t invokeId = -1;
    int32_t linkedId = -1;
    int32_t opcode = 0;
    char* opcodeText = nullptr;  // owned; the operation or error as a dotted identifier
    OSBuf* argument = nullptr;   // owned
    Problem problem = 0;

private:
    bool Decode(const unsigned char* bytes, int length);
    bool DecodeOperation(const unsigned char*& p, int& left);
    void TakeArgument(const unsigned char* p, int length);
    void SetText(const char* text);

    bool decoded = false;
    bool hasOpcode = false;
};
