#pragma once
// Q921Te: the user side of a Q.921 D channel. On top of the multiplexer it
// asks the network for a TEI (or uses a fixed one), answers the network's
// identity checks and removals, takes a network's SABME for its fixed TEI,
// and passes the network's broadcast UI frames up.
//
// Runs on the multiplexer's thread and owns its T202 timer.

#include "kernel/OSTrigger.h"
#include "q921/Q921Multiplex.h"

class Q921Te : public Q921Multiplex {
public:
    enum Procedure : int32_t {
        Idle = 0,
        RequestOutstanding = 1,
        VerifyOutstanding = 2,
    };

    static constexpr unsigned long kT202 = 2000;
    static constexpr int kRequestRepeats = 3;  // an identity request goes out four times at most
    static constexpr int kVerifyRepeats = 1;

    Q921Te(const char* name, OSIO* layer1, bool window);
    ~Q921Te() override;

    int DataIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    void Trace(const char* fmt, ...) override OS_PRINTF(2, 3);
    void ManagementReceive(unsigned short ri, unsigned char type, const unsigned char* ai, int aiLength) override;
    void CallReceive(OSBuf* buf) override;
    int PhysConnectIndication(OSIOAddress* addr) override;
    int PhysDisconnectIndication(OSIOReason reason, int value) override;
    void MDLErrorIndication(char letter, Q921DataLink* link) override;

    void SendIdentityRequest();
    void SendIdentityVerify(unsigned char tei);

    Procedure procedure = Idle;
    unsigned short ri = 0;
    unsigned char verifyTei = 0;
    int repetitions = 0;
    OSTimerTrigger t202{kT202, 1};

private:
    static void _T202Expired(OSObj* obj, void*, unsigned long);
    void T202Expired();
    void SendManagement(unsigned char type, unsigned short reference, const unsigned char* ai, int aiLength);
};
