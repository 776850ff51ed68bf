#pragma once
// Q921Nt: the network side of a Q.921 D channel. On top of the multiplexer
// it assigns automatic TEIs (64 to 126) to the terminals that ask, checks
// TEIs after data-link failures and on a terminal's verify, removes TEIs
// that nobody or more than one terminal holds, and answers frames for TEIs
// it never assigned with an identity remove.
//
// Runs on the multiplexer's thread and owns its T201 timer.

#include "kernel/OSTrigger.h"
#include "q921/Q921Multiplex.h"

class Q921Nt : public Q921Multiplex {
public:
    static constexpr unsigned long kT201 = 2500;
    static constexpr unsigned char kFirstAutomaticTEI = 64;
    static constexpr unsigned char kLastAutomaticTEI = 126;

    Q921Nt(const char* name, OSIO* layer1, bool window);
    ~Q921Nt() override;

    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    void Trace(const char* fmt, ...) override OS_PRINTF(2, 3);
    // As the base, and creates the data link of TEI 0 when it is missing.
    Q921DataLink* FindDataLink(unsigned char tei) override;
    // Sends identity remove for the TEI.
    void InvalidTEI(unsigned char tei) override;
    void ManagementReceive(unsigned short ri, unsigned char type, const unsigned char* ai, int aiLength) override;
    void CallReceive(OSBuf* buf) override;
    int PhysConnectIndication(OSIOAddress* addr) override;
    int PhysDisconnectIndication(OSIOReason reason, int value) override;
    void MDLErrorIndication(char letter, Q921DataLink* link) override;

    void SendIdentityCheck(unsigned char tei);
    void SendIdentityRemove(unsigned char tei);

    int checkOutstanding = 0;
    unsigned char teiUnderCheck = 0;
    int responses = 0;
    int checksSent = 0;
    OSTimerTrigger t201{kT201, 1};
    unsigned char nextTei = kFirstAutomaticTEI;

private:
    static void _T201Expired(OSObj* obj, void*, unsigned long);
    void T201Expired();
    void SendManagement(unsigned char type, unsigned short reference, unsigned char ai);
    void AssignIdentity(unsigned short reference);
};
