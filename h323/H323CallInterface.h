#pragma once
// H323CallInterface: one call as the call record sees it, whatever protocol
// carries it. H323Call runs it over H.225.0 and H.245, the SIP call over
// SIP; the record (an H323Client) is bound to one call at a time, drives it
// through these operations and hears back through its own handlers. Every
// operation has a harmless default, so an implementation overrides only what
// its protocol can do; an operation that is handed ownership of a buffer or
// a PDU releases it by default.
//
// A call lives on the call-control thread, where every operation is called
// and every report delivered. It is made by its implementation's factory,
// deletes itself after its release, and holds a non-owning pointer back to
// its client.

#include "h323/DbSystem.h"
#include "h323/H323Reason.h"
#include "kernel/OSLink.h"
#include "network/SockAddr.h"

#include <cstdint>

class Asn;
class H245Message;
class H323Client;
class H450Service;
class MSA;
class MSCaps;
class OSBuf;

class H323CallInterface : public OSListObj {
public:
    H323CallInterface();
    ~H323CallInterface() override;
    H323CallInterface(const H323CallInterface&) = delete;
    H323CallInterface& operator=(const H323CallInterface&) = delete;

    // "H323", "SIP"; null by default.
    virtual const char* Type();
    // The call and conference identities as GUID text; the call owns the texts.
    virtual char* GetCallId();
    virtual char* GetConferenceId();
    virtual void SetConferenceId(char* text);
    // Names the trunk (registration) the call belongs to.
    virtual void SetTrunkGUID(unsigned char* text);
    // The public address and port of this station behind a NAT, host order.
    virtual void SetNat(DbSystem::NATMode mode, unsigned long address, unsigned short port);
    // Of the signalling connection, host order; 0 without one.
    virtual unsigned long GetLocalAddress();
    virtual unsigned short GetLocalPort();
    virtual unsigned long GetRemoteAddress();
    virtual unsigned short GetRemotePort();
    // The far end's capabilities learned during set-up; the call keeps them.
    virtual MSCaps* GetCaps();
    virtual MSA* GetForwardMsa();
    virtual MSA* GetReverseMsa();
    // Opens the signalling path; true when started.
    virtual bool StartSession(SockAddr remote);
    // Starts an outgoing call when the call is idle. presentation is 0
    // allowed, 1 restricted, 2 address not available; offer, when given, is
    // proposed for media at once.
    virtual void Setup(const wchar_t* callingName, const char* callingNumber, int presentation,
                       const wchar_t* calledName, const char* calledNumber, MSCaps* offer,
                       const wchar_t* remoteExtension);
    virtual void SetupAck();
    // A progress indicator (location, description) goes with a description
    // other than 0; answer, when given, answers a fast-start offer.
    virtual void Proceeding(MSCaps* answer, int location, int description);
    virtual void Alerting(MSCaps* answer, int location, int description);
    virtual void Connect(const wchar_t* name, MSCaps* answer, const wchar_t* alias);
    virtual void Progress(int location, int description, H323Reason cause, MSCaps* answer, char* display);
    // Clears the call; the implementation frees itself afterwards. Once only.
    virtual void Disconnect(H323Reason reason);
    // User input; duration -1 marks text for the extended alphanumeric form.
    virtual void Signal(const char* digits, int duration);
    // One encoded H.245 message carried inside the call signalling;
    // ownership of the buffer passes.
    virtual void SendH245Message(OSBuf* encoded);
    // The name of a state; -1 names the current one.
    virtual const char* GetStateStr(int state);
    virtual void SetCaps(MSCaps* local);
    virtual void SetMSD(unsigned terminalType, unsigned number);
    virtual void SendMSD(unsigned terminalType, unsigned number);
    virtual void SendMSDAck(unsigned decision);
    virtual void SendMSDRej(unsigned cause);
    virtual void SendMSDRel();
    virtual bool IsMaster();
    virtual void OpenLogicalChannel(MSA* local);
    virtual void OpenLogicalChannelAck(MSA* local);
    virtual void OpenLogicalChannelReject(MSA* msa, int cause);
    virtual void CloseLogicalChannel(MSA* msa);
    virtual void SendH245Message(H245Message& message);
    // Ownership of the PDU passes; queue holds it for the next signalling message.
    virtual void SendService(H450Service& pdu, bool queue);
    virtual void Pause(bool closeChannels);
    virtual void Resume(MSCaps* local);
    virtual void RequestMode(int sequence, Asn& modes);
    virtual void RequestModeAck(int sequence, int response);
    virtual void RequestModeReject(int sequence, int cause);
    virtual void RequestModeRelease();

    // The bound client, or null: every report to it is skipped then.
    H323Client* client = nullptr;
    // The call carries call-independent signalling only.
    bool callIndependent = false;
    // The called number is complete.
    bool sendingComplete = false;
    // Sent as the Setup's hopCount when greater than 0.
    int32_t hopCount = 0;
};
