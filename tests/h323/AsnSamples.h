#pragma once
// Messages built the way the stack builds them, for the tests that give
// them to tshark, the benchmarks and the fuzz seeds: H.225.0 messages,
// H.245 messages on a MultimediaSystemControlMessage, H.450 APDUs on an
// H4501SupplementaryService.

class Asn;
class MSCaps;

// A Setup from "Desk" to "201" offering one fast-start channel, with
// h245Tunneling, as H323-UserInformation.
void BuildSetup(Asn& ui);
// A gatekeeper discovery from 127.0.0.1:1719 for "Desk", as RasMessage.
void BuildGatekeeperRequest(Asn& ras);

// The alternative of an H.245 message's top-level choice, and under it the named message.
Asn& Request(Asn& msg, const char* name);
Asn& Response(Asn& msg, const char* name);
Asn& Command(Asn& msg, const char* name);
Asn& Indication(Asn& msg, const char* name);

// A capability set as a station sends it: H.225.0 multiplexing, G.711
// A-law and u-law, G.722 and RFC 2833 telephone events in two alternatives.
void BuildTerminalCapabilitySet(Asn& msg);
// A G.711 u-law channel with its RTCP address and an RFC 2833 payload type.
void BuildOpenLogicalChannel(Asn& msg);
void BuildOpenLogicalChannelAck(Asn& msg);

// An H.450.1 endpoint address with a dialedDigits and an h323-ID alias
// (either null to leave it out).
void Address(Asn& endpoint, const char* digits, const wchar_t* name);
// The one remote-operation component of an APDU, of the named kind.
Asn& Component(Asn& apdu, const char* kind);
// An invoke whose argument is the encoding of arg; false when arg does not encode.
bool Invoke(Asn& apdu, int invokeId, int opcode, const Asn& arg);
// A callTransferInitiate invoke to "201" ("Desk").
void BuildTransferInitiate(Asn& apdu);

// What a station offers in the capability set it tunnels in its Setup:
// G.722 and G.711 A-law as alternatives, and RFC 2833 telephone events.
void StationCapabilities(MSCaps& caps);
