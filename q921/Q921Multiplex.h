#pragma once
// Q921Multiplex: the Q.921 layer of one D channel, as one OSIO layer between
// layer 1 (reached through its PhysSap) and one layer-3 OSIO (its bound
// peer, normally a Q.931 access). It routes received frames by SAPI and TEI
// to its data links, sends their frames to layer 1 and carries the TEI
// management procedures through its two derived classes: Q921Te on the user
// side and Q921Nt on the network side. The base class has no TEI management.
//
// Runs on one thread: layer-1 indications, layer-3 requests and every timer
// of the layer and its data links. It owns its PhysSap and its data links,
// those still listed and those waiting for their deferred deletion.

#include "kernel/OSConsole.h"
#include "kernel/OSIO.h"
#include "kernel/OSLink.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

class OSBuf;
class PhysSap;
class Q921DataLink;

// The switch of the ISDN stack's procedure traces (state changes, frames
// sent and taken); off, and set by nothing but a developer.
extern std::atomic<bool> debug;

class Q921Multiplex : public OSIO {
public:
    static constexpr unsigned char kBroadcastTEI = 127;
    static constexpr unsigned char kManagementSAPI = 63;
    static constexpr unsigned char kManagementEntity = 0x0F;
    static constexpr int kNameLength = 9;
    // Address and control octets, and a management message with one Ai octet.
    static constexpr int kMinFrame = 3;
    static constexpr int kMinManagementFrame = 8;

    // TEI management message types.
    enum ManagementType : unsigned char {
        IdentityRequest = 1,
        IdentityAssigned = 2,
        IdentityDenied = 3,
        IdentityCheckRequest = 4,
        IdentityCheckResponse = 5,
        IdentityRemove = 6,
        IdentityVerify = 7,
    };

    // window: k = 7 when set, 1 when clear. The PhysSap is bound to layer1.
    Q921Multiplex(const char* name, OSIO* layer1, bool window);
    ~Q921Multiplex() override;

    // ---- from layer 3
    // [TEI][information field]: TEI 127 goes out as a broadcast UI frame,
    // another TEI as an I frame of its data link.
    int DataIndication(OSBuf* buf) override;
    // Establish request; the base does nothing.
    int ConnectIndication(OSIOAddress* addr) override;
    // Release request: every data link is removed.
    int DisconnectIndication(OSIOReason reason, int value) override;
    // Passed to layer 1.
    int Service(OSIOParam* p) override;

    virtual void Trace(const char* fmt, ...) OS_PRINTF(2, 3);
    virtual void InitialTEI(unsigned char tei);
    virtual Q921DataLink* FindDataLink(unsigned char tei);
    virtual void InvalidTEI(unsigned char tei);
    // A TEI management message; ai points at its aiLength Ai octets (at
    // least one).
    virtual void ManagementReceive(unsigned short ri, unsigned char type, const unsigned char* ai, int aiLength);
    // A SAPI-0 frame; takes the buffer.
    virtual void CallReceive(OSBuf* buf);
    virtual void TraceFrame(OSBuf* buf, bool transmit);

    // ---- from layer 1, through the PhysSap
    virtual int PhysDataIndication(OSBuf* buf);
    virtual int PhysConnectIndication(OSIOAddress* addr);
    virtual int PhysDisconnectIndication(OSIOReason reason, int value);

    // ---- from the data links
    virtual void MDLErrorIndication(char letter, Q921DataLink* link);
    // A frame to send, from the address field on (ownership passes).
    int SendToNetwork(OSBuf* buf);

    // ---- data-link housekeeping
    Q921DataLink* NewDataLink();
    // Takes the data link off the list; it is deleted after the current event.
    void RemoveDataLink(Q921DataLink* link);
    void RemoveAllDataLinks();
    // The delete trigger of a removed data link has fired.
    void DeleteDataLink(Q921DataLink* link);
    Q921DataLink* FirstDataLink() const;

    void SendUI(unsigned char sapi, unsigned char cr, unsigned char tei, const unsigned char* bytes, int length);
    void SendManagementCommand(const unsigned char* bytes, int length);

    const char* Name() const { return name; }
    bool Tracing() const;
    // The buffer with at least room octets free in front of its data: buf
    // itself, or a copy when buf has too little (buf is then freed); null
    // when no buffer is free (buf is freed).
    static OSBuf* WithRoom(OSBuf* buf, int room);

    // The frame trace of every multiplexer; off, and set by nothing.
    static std::atomic<bool> msgTrace;

    OSIndirectList datalinks{0};
    unsigned char connected = 0;  // layer 1 up
    PhysSap* physSap;
    unsigned char commandCR = 0;
    unsigned char responseCR = 1;
    unsigned char k;
    char name[kNameLength + 1];
    unsigned char checkAfterError = 0;
    unsigned char initialTei = 0;  // above 63: automatic assignment
    std::atomic<bool> trace{false};

protected:
    void TraceV(const char* className, const char* fmt, va_list args) OS_PRINTF(3, 0);
    // Set while the destructor takes the layer down: requests from above
    // are then dropped.
    bool destroying = false;

private:
    OSIndirectList removed{0};  // waiting for their delete trigger
};
