#pragma once
// H245Message: one H.245 control message (version 13), a
// MultimediaSystemControlMessage value, with its PER coding and a builder
// for every message the stack sends: capability exchange, master/slave
// determination, logical channels and mode requests. The H.245 session
// codes these, the signalling entities and the call client build them,
// fast start encodes their OpenLogicalChannel values.
//
// A message lives on the call-control thread and owns its value; a builder
// is called once on a fresh message and returns the message it built, to
// which the caller may add fields.

#include "h323/Asn.h"
#include "h323/CallMessage.h"
#include "h323/tables/H245_module.h"

class MSCap;
class MSCaps;
class OSBuf;
class SockAddr;

class H245Message : public Asn, public CallMessage {
public:
    // The top-level alternatives and the messages built under them.
    enum MessageKind : int {
        request = H245::MultimediaSystemControlMessage::request,
        response = H245::MultimediaSystemControlMessage::response,
        command = H245::MultimediaSystemControlMessage::command,
        indication = H245::MultimediaSystemControlMessage::indication,
    };
    enum RequestType : int {
        masterSlaveDetermination = H245::RequestMessage::masterSlaveDetermination,
        terminalCapabilitySet = H245::RequestMessage::terminalCapabilitySet,
        openLogicalChannel = H245::RequestMessage::openLogicalChannel,
        closeLogicalChannel = H245::RequestMessage::closeLogicalChannel,
        requestMode = H245::RequestMessage::requestMode,
    };
    enum ResponseType : int {
        masterSlaveDeterminationAck = H245::ResponseMessage::masterSlaveDeterminationAck,
        masterSlaveDeterminationReject = H245::ResponseMessage::masterSlaveDeterminationReject,
        terminalCapabilitySetAck = H245::ResponseMessage::terminalCapabilitySetAck,
        terminalCapabilitySetReject = H245::ResponseMessage::terminalCapabilitySetReject,
        openLogicalChannelAck = H245::ResponseMessage::openLogicalChannelAck,
        openLogicalChannelReject = H245::ResponseMessage::openLogicalChannelReject,
        closeLogicalChannelAck = H245::ResponseMessage::closeLogicalChannelAck,
        requestModeAck = H245::ResponseMessage::requestModeAck,
    };
    enum IndicationType : int { terminalCapabilitySetRelease = H245::IndicationMessage::terminalCapabilitySetRelease };

    // The protocol identifier every terminal capability set carries.
    static constexpr const char* protocolIdentifier = "0.0.8.245.0.13";
    // The area a message is encoded into, in front of the buffer's contents.
    static constexpr int kScratchSize = 4096;

    H245Message();
    ~H245Message() override;
    H245Message(const H245Message&) = delete;
    H245Message& operator=(const H245Message&) = delete;
    static H245Message* Alloc();
    void Free() override;

    // Encodes the message into the buffer (expected empty), which must have
    // the scratch area's room in front of its data: lent storage whose area
    // the holder set, as the signalling connections lend it. The buffer then
    // holds the encoding alone. Returns its length, or a negative result
    // with the buffer left as it was, also for a buffer without that room.
    virtual int SysToNet(OSBuf* buf);
    // Decodes the buffer's contents into this (empty) message: the PER result.
    virtual int NetToSys(OSBuf* buf);

    // The coding both the messages and the fast-start elements use; a
    // failure's text goes to error.
    static int EncodeInFront(const Asn& value, OSBuf* buf, int scratchSize, const char** error);
    static int Decode(Asn& value, OSBuf* buf, const char** error);

    // A new TransportAddress the caller owns: unicastAddress for a unicast,
    // non-zero address, multicastAddress for a multicast or the zero address.
    static Asn* BuildTransportAddress(const SockAddr& address);

    // Top-level alternative 0 to 3 and under it alternative n; the value of n.
    Asn& BuildRequest(int n);
    Asn& BuildResponse(int n);
    Asn& BuildCommand(int n);
    Asn& BuildIndication(int n);

    // With caps null, only the sequence number and protocol identifier (an
    // empty set, as sent to close media). A capability whose value is not
    // of the type its kind's Capability alternative holds cannot be sent:
    // it is left out of the table and of the alternative sets, logged.
    Asn& BuildTerminalCapabilitySet(int seq, const MSCaps* caps);
    Asn& BuildTerminalCapabilitySetAck(int seq);
    // Cause 0 unspecified, 1 undefinedTableEntryUsed, 2
    // descriptorCapacityExceeded, 3 tableEntryCapacityExceeded (none processed).
    Asn& BuildTerminalCapabilitySetReject(int seq, int cause);
    Asn& BuildTerminalCapabilitySetRelease();
    Asn& BuildMasterSlaveDetermination(unsigned terminalType, unsigned number);
    // Decision 0 master, 1 slave.
    Asn& BuildMasterSlaveDeterminationAck(int decision);
    // Cause 0 identicalNumbers.
    Asn& BuildMasterSlaveDeterminationReject(int cause);
    // A channel this side sends on. rtp and rtcp may be null. A capability
    // that gives no data type (which H.245 makes mandatory) is refused: the
    // message stays empty and the null value comes back.
    Asn& BuildOpenLogicalChannel(int channel, int session, int associatedSession, const MSCap* cap,
                                 const SockAddr* rtcp, const SockAddr* rtp);
    // A channel the far end is to send on, refused as the forward one.
    Asn& BuildReverseOpenLogicalChannel(int channel, int session, int associatedSession, const MSCap* cap,
                                        const SockAddr* rtcp, const SockAddr* rtp);
    // associatedSession is not used.
    Asn& BuildOpenLogicalChannelAck(int channel, int session, int associatedSession, const MSCap* cap,
                                    const SockAddr* rtcp, const SockAddr* rtp);
    // Cause: the OpenLogicalChannelReject cause alternative.
    Asn& BuildOpenLogicalChannelReject(int channel, int cause);
    // Source 0 user, 1 lcse; reason 0 unknown, 1 reopen, 2 reservationFailure.
    Asn& BuildCloseLogicalChannel(int channel, int source, int reason);
    Asn& BuildCloseLogicalChannelAck(int channel);
    // The caller adds requestedModes.
    Asn& BuildRequestMode(int seq);
    // Response 0 willTransmitMostPreferredMode, 1 willTransmitLessPreferredMode.
    Asn& BuildRequestModeAck(int seq, int response);

private:
    Asn& Build(int kind, int n);
};
