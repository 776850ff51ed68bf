#pragma once
// H323Session: one H.225.0 call-signalling connection (TPKT over TCP) to one
// far end. It turns received frames into H323Messages, routes them by call
// reference to its H323Calls, makes a call for a Setup that matches none and
// offers it to the call listener, sends the calls' messages, and ends its
// calls when the connection cannot be made or is lost.
//
// Runs on the call-control thread, which owns its socket (the socket's
// callbacks arrive there). A session owns its socket; it lists its calls
// without owning them, lives while it has calls or a connection, and
// deletes itself 1 ms after Free. H323Session::cs guards the list of all
// sessions only.

#include "kernel/CriticalSection.h"
#include "kernel/OSConsole.h"
#include "kernel/OSIO.h"
#include "kernel/OSLink.h"

#include <atomic>

class H323Call;
class H323ClientListener;
class H323Message;
class OSObj;
class OSTimerTrigger;
class SockAddr;
class TPKTSocket;

class H323Session : public OSIO {
public:
    // The largest frame a message is encoded into.
    static constexpr int kFrameSize = 5170;
    // What a far end's productId and versionId can hold, and the terminator.
    static constexpr int kMaxVendorText = 256;
    // What a host name for Connect is cut to.
    static constexpr int kMaxHostName = 80;

    // With a null socket the session makes its own (TCP, a system-chosen
    // port, the primary address) and starts unconnected; an accepted socket
    // starts connected.
    H323Session(TPKTSocket* socket, H323ClientListener* listener);
    H323Session(const H323Session&) = delete;
    H323Session& operator=(const H323Session&) = delete;

    // Start the TCP connection; true.
    bool Connect(SockAddr& address);
    bool Connect(unsigned long address, unsigned short port);
    bool Connect(const wchar_t* host, unsigned short port);

    // Encodes and sends the message; false when it does not encode or has
    // no buffer.
    bool SendToNetwork(H323Message& message);
    // A call of this session has ended.
    void CallDeleted(H323Call* call);
    // Joins a call to this session's list.
    void AddCall(H323Call* call);
    H323Call* FindCall(int callRef);
    H323Call* FindCall(const unsigned char* callId);
    int CallCount() const { return static_cast<int>(calls.count); }
    // The first session whose socket's remote address and port are these.
    static H323Session* FindByAddr(SockAddr address);
    // Deletes the session 1 ms from now.
    void Free();
    // Sessions end through Free; only the stack's shut-down deletes them
    // directly. Every call still listed is detached and freed.
    ~H323Session() override;

    int DataIndication(OSBuf* buf) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;
    virtual void Trace(const char* format, ...) OS_PRINTF(2, 3);

    // Copies a far end's vendor texts, cut to what the fields hold.
    void SetFarEnd(const unsigned char* product, int productLength, const unsigned char* version,
                   int versionLength);

    // A pool-0 buffer over a heap block of size bytes, its data at the
    // block's end with length 0, the block freed with the buffer; null when
    // none can be had.
    static OSBuf* AllocFrameBuffer(int size);

    TPKTSocket* socket;
    bool connected;
    OSIndirectList calls;
    char farEndProduct[kMaxVendorText + 1];
    char farEndVersion[kMaxVendorText + 1];
    H323ClientListener* listener;

    static OSIndirectList& sessions;
    static CRITICAL_SECTION& cs;
    // Above 0 traces; 2 and more also every message sent and received.
    static std::atomic<int> msgTrace;

private:
    static void _Delete(OSObj* self, void*, unsigned long);
    void Receive(H323Message* message);
    // A Setup that matches no call: refused, or a new incoming call.
    void ReceiveSetup(H323Message* message, int callRef);
    // Release Complete with h245Tunneling, the call reference, the call
    // identity and the reason, for a Setup that made no call.
    void Refuse(int callRef, const unsigned char* callId, int reason);
    // Off the list, detached from this session, the listener told.
    void DetachCall(H323Call* call);

    OSTimerTrigger* deleteTrigger = nullptr;
    bool freed = false;
};
