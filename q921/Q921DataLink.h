#pragma once
// Q921DataLink: one LAPD data link (ITU-T Q.921) for one TEI on SAPI 0: the
// acknowledged multiple-frame procedures (establishment, numbered I frames in
// a sliding window, supervisory frames, time-out recovery, release) and
// unacknowledged UI frames.
//
// A data link is created, found and removed by its multiplexer, which owns
// it; it sends every frame through the multiplexer and gives every
// indication to the multiplexer's upper layer. It runs on the multiplexer's
// thread: frames from layer 1, requests from layer 3 and its own timers.
// It owns the buffers of its three queues. A removed data link is deleted by
// its one-shot delete trigger, after the event that removed it.

#include "kernel/OSConsole.h"
#include "kernel/OSIO.h"
#include "kernel/OSLink.h"
#include "kernel/OSTrigger.h"

#include <cstdint>

class OSBuf;
class Q921Multiplex;

class Q921DataLink : public OSIO {
public:
    enum State : int32_t {
        TEIUnassigned = 1,
        AssignAwaitingTEI = 2,
        EstablishAwaitingTEI = 3,
        TEIAssigned = 4,
        AwaitingEstablishment = 5,
        AwaitingRelease = 6,
        MultipleFrameEstablished = 7,
        TimerRecovery = 8,
    };

    static constexpr unsigned long kT200 = 2500;   // retransmission
    static constexpr unsigned long kT203 = 10000;  // idle link
    static constexpr int kN200 = 3;                // repetitions before a procedure gives up
    static constexpr int kN201 = 260;              // octets of an information field at most
    static constexpr unsigned kQueueLimit = 50;    // buffers waiting in i_queue or ui_queue
    static constexpr unsigned char kNoTEI = 0xFF;

    // Only Q921Multiplex::NewDataLink makes data links.
    Q921DataLink(Q921Multiplex* multiplexer, unsigned char k);
    // As MDL-REMOVE (an established link reports its release), then the
    // queued buffers are freed.
    ~Q921DataLink() override;

    // ---- from the multiplexer and TEI management
    // A frame for this TEI, from the address field on (ownership passes).
    void Receive(OSBuf* buf);
    // DL-DATA request: the information field of one I frame.
    void DataRequest(OSBuf* buf);
    // DL-UNIT DATA request: the information field of one UI frame.
    void UnitDataRequest(OSBuf* buf);
    void Establish();
    void Release();
    // MDL-ASSIGN: the TEI is now known.
    void AssignTEI(unsigned char tei);
    // MDL-REMOVE.
    void RemoveTEI();
    void SetOwnReceiverBusy();
    void ClearOwnReceiverBusy();
    // The multiplexer has taken the link off its list: its timers stop and
    // stay stopped until the delete trigger deletes it.
    void MarkRemoved();

    virtual void Trace(const char* fmt, ...) OS_PRINTF(2, 3);

    // Frames sent and not yet acknowledged.
    unsigned SentCount() const { return sentQueue.count; }
    unsigned QueuedCount() const { return i_queue.count; }
    static const char* StateName(int state);
    // The text of an MDL error letter, "" outside A to O.
    static const char* MDLErrorText(char letter);

    Q921Multiplex* multiplexer;
    State state = TEIUnassigned;
    unsigned char tei = kNoTEI;
    unsigned char rc = 0;  // T200 repetitions
    unsigned char vr = 0;  // V(R), V(A), V(S): modulo 128
    unsigned char va = 0;
    unsigned char vs = 0;
    unsigned char k;       // window
    unsigned char ownReceiverBusy = 0;
    unsigned char peerReceiverBusy = 0;
    unsigned char rejectException = 0;
    unsigned char layer3Initiated = 0;
    OSTimerTrigger t200{kT200, 1};
    OSTimerTrigger t203{kT203, 1};
    OSTimerTrigger deleteTrigger{0, 1};
    OSIndirectList i_queue{0};    // I frames waiting (information fields)
    OSIndirectList ui_queue{0};   // UI frames waiting
    OSIndirectList sentQueue{0};  // sent and unacknowledged, oldest first

private:
    static void _T200Expired(OSObj* obj, void*, unsigned long);
    static void _T203Expired(OSObj* obj, void*, unsigned long);
    static void _DeleteDataLink(OSObj* obj, void*, unsigned long);
    void T200Expired();
    void T203Expired();

    void SetState(State next);
    bool Debug() const;

    // Received frames.
    void OnICommand(OSBuf* buf, unsigned char ns, unsigned char nr, bool p);
    void OnSupervisory(unsigned char control, bool command, bool pf, unsigned char nr);
    void OnSupervisoryRecovery(unsigned char control, bool command, bool pf, unsigned char nr);
    void OnSABME(bool p);
    void OnDISC(bool p);
    void OnUA(bool p);
    void OnDM(bool p);
    void OnFRMR();
    void OnUICommand(OSBuf* buf);

    // Sending.
    void SendU(unsigned char control, bool pf, bool command);
    void SendS(unsigned char control, bool pf, bool command);
    void SendICommand(OSBuf* queued);
    void SendFrame(OSBuf* frame, const char* what);
    unsigned char Address1(bool command) const;

    // The common procedures.
    void EstablishDataLink();
    void ClearExceptionConditions();
    void TransmitEnquiry();
    void EnquiryResponse();
    bool NRValid(unsigned char nr) const;
    void AcknowledgeTo(unsigned char nr);
    void NRErrorRecovery();
    void InvokeRetransmission(unsigned char nr);
    void DiscardIQueues();
    void DiscardQueue(OSIndirectList& queue);
    void ResetSequence();
    bool WindowOpen() const;
    void IFrameQueuedUp();
    void UIFrameQueuedUp();
    void MDLError(char letter);
    void StopTimers();

    // Indications.
    void DLDataIndication(OSBuf* buf);
    void DLUnitDataIndication(OSBuf* buf);
    void DLEstablishIndication();
    void DLEstablishConfirm();
    void DLReleaseIndication();
    void DLReleaseConfirm();
    void ConnectUp();
    void DisconnectUp();

    // Set while a received I frame has advanced V(R) and no frame has
    // carried the new N(R) yet.
    bool ackPending = false;
    bool removed = false;
};
