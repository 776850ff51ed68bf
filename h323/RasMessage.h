#pragma once
// RasMessage: one H.225.0 RAS message (version 6), a RasMessage value coded
// in aligned PER, with a builder for each request and answer. A builder
// selects its alternative, sets requestSeqNum and the components every such
// message carries, and returns the alternative's value so that the
// gatekeeper client or the gatekeeper side can add what depends on its own
// state. Addresses are IPv4 in host order.
//
// A message belongs to the thread that built or received it (the
// call-control thread) and owns its value; Free deletes it.

#include "h323/Asn.h"

#include <string>
#include "h323/CallMessage.h"
#include "h323/tables/H225_module.h"

#include <cstdint>

class H323Call;
class OSBuf;
class SockAddr;

class RasMessage : public Asn, public CallMessage {
public:
    // The alternatives of RasMessage (0 to 24 in the root).
    using Type = H225::RasMessage;
    static constexpr int kAlternatives = Type::admissionConfirmSequence + 1;
    // The area a message is encoded into.
    static constexpr int kScratchSize = 1024;
    // The area of a maker's extension carried in nonStandardData.
    static constexpr int kExtensionSize = 128;
    static constexpr const char* kProtocolIdentifier = "0.0.8.2250.0.6";
    static constexpr int kGuidSize = 16;

    RasMessage();
    ~RasMessage() override;
    RasMessage(const RasMessage&) = delete;
    RasMessage& operator=(const RasMessage&) = delete;
    static RasMessage* Alloc();
    void Free() override;

    // Encodes into the (empty) buffer, which must hold kScratchSize bytes:
    // the encoded length, or a negative PER result (kept as the last error,
    // the buffer left empty).
    int SysToNet(OSBuf* buf);
    // Decodes the buffer into this (empty) message: the decoded length or a
    // negative result (kept as the last error).
    int NetToSys(OSBuf* buf);
    int32_t GetLastError() const { return lastError; }

    // The name of an alternative, "unknown" outside the table.
    static const char* Name(int alternative);
    // The chosen alternative's value, the null value when none is chosen.
    Asn& Body() const { return Get(Choice()); }
    // The requestSeqNum of any alternative, -1 when it has none.
    int SequenceNumber() const;

    // ---- traces
    // The PBX's registration alias carries the user's password after the
    // first "/" that follows its "@" ("user@hardware/password"): that part
    // as one asterisk per character; any other alias as it stands.
    static std::wstring MaskedAlias(const wchar_t* alias);
    // Print, with every h323-ID of a registration request's terminal aliases
    // masked as MaskedAlias does.
    void PrintMasked(int indent);

    // ---- builders
    Asn& BuildGRQ(int seq, const SockAddr& ras);
    Asn& BuildGCF(int seq, const SockAddr& ras, const wchar_t* gkId);
    Asn& BuildGRJ(int seq, int reason, const wchar_t* gkId);
    Asn& BuildRRQ(int seq, const SockAddr& callSignal, const SockAddr& ras, const wchar_t* gkId, int ttl);
    Asn& BuildLightweightRRQ(int seq, const SockAddr& ras, const wchar_t* gkId, const wchar_t* endpointId, int ttl);
    Asn& BuildRCF(int seq, const SockAddr& callSignal, const wchar_t* gkId, const wchar_t* endpointId, int ttl);
    Asn& BuildRRJ(int seq, int reason, const wchar_t* gkId);
    Asn& BuildURQ(int seq, const SockAddr& callSignal, const wchar_t* endpointId, int reason);
    Asn& BuildUCF(int seq);
    Asn& BuildURJ(int seq, int reason);
    Asn& BuildARQ(int seq, const H323Call* call, const wchar_t* endpointId, bool answerCall, int bandwidth);
    Asn& BuildACF(int seq, const SockAddr& callSignal, int bandwidth, int callModel);
    Asn& BuildARJ(int seq, int reason);
    Asn& BuildBRQ(int seq, const H323Call* call, const wchar_t* endpointId, bool answeredCall, int bandwidth);
    Asn& BuildBCF(int seq, int bandwidth);
    Asn& BuildBRJ(int seq, int reason, int allowedBandwidth);
    Asn& BuildDRQ(int seq, const H323Call* call, const wchar_t* endpointId, bool answeredCall, int reason);
    Asn& BuildDCF(int seq);
    Asn& BuildDRJ(int seq, int reason);
    Asn& BuildLRQ(int seq, const wchar_t* endpointId, const SockAddr& replyAddress, const wchar_t* destination);
    Asn& BuildLCF(int seq, const SockAddr& callSignal, const SockAddr& ras);
    Asn& BuildLRJ(int seq, int reason);
    Asn& BuildIRQ(int seq, const H323Call* call);
    Asn& BuildIRR(int seq, const wchar_t* endpointId, const SockAddr& ras, const SockAddr& callSignal);
    Asn& BuildIACK(int seq);
    Asn& BuildINAK(int seq, int reason);
    Asn& BuildNonStandardMessage(int seq, int country, int extension, int manufacturer, const unsigned char* data,
                                 int length);
    Asn& BuildXRS(int seq, const unsigned char* data, int length);
    Asn& BuildRIP(int seq, int delay);
    Asn& BuildRAI(int seq, const char* endpointId);
    Asn& BuildRAC(int seq);
    Asn& BuildSCI(int seq, const SockAddr* address, const unsigned char* data);
    Asn& BuildSCR(int seq);

    // ---- shared pieces
    // Selects ipAddress in a TransportAddress and sets it.
    static void AddAddress(Asn& transportAddress, const SockAddr& address);
    // The address of an ipAddress TransportAddress; false (out untouched)
    // for any other form or a malformed one.
    static bool ReadAddress(const Asn& transportAddress, SockAddr& out);
    // The first element of a list of TransportAddress that reads as above.
    static bool ReadFirstAddress(const Asn& list, SockAddr& out);
    // The first h323-ID of a list of AliasAddress, null when there is none.
    static const wchar_t* FirstH323Id(const Asn& aliases);
    // The first dialedDigits of a list of AliasAddress, null when none.
    static const char* FirstDigits(const Asn& aliases);
    // Appends an h323-ID alias (cut to 256 characters) to a list of AliasAddress.
    static void AppendH323Id(Asn& aliases, const wchar_t* id);
    // A maker's extension value encoded into nonStandardData with the maker's
    // H.221 identifier; false (nothing added) when it does not encode into
    // kExtensionSize bytes.
    static bool AddMakerExtension(Asn& nonStandardData, const Asn& extension);
    // Decodes nonStandardData into extension (a root value of the maker's
    // module) when it carries the maker's H.221 identifier; false otherwise.
    static bool ReadMakerExtension(const Asn& nonStandardData, Asn& extension);

private:
    Asn& Start(int alternative, int seq);
    // A full RRQ, or with no call-signalling address the start of a
    // lightweight one.
    Asn& StartRRQ(int seq, const SockAddr* callSignal, const SockAddr& ras, const wchar_t* gkId, int ttl);

    int32_t lastError = 0;
};
