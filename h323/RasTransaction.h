#pragma once
// RasTransaction: one request of the gatekeeper client waiting for its
// answer: the request message, its sequence number, the call it is for,
// and the retry timer that resends it until its tries run out and then
// hands it to the client's time-out handler of its kind.
//
// Made, timed and deleted on the client's thread (checked); the client's
// list holds it, and deleting it takes it off that list. It owns its
// message and its timer.

#include "kernel/OSLink.h"

#include <pthread.h>

#include <cstdint>

class OSObj;
class OSTimerTrigger;
class RasClient;
class RasMessage;

class RasTransaction : public OSListObj {
public:
    static constexpr int kGuidSize = 16;
    // Sequence numbers run from 1; the number after this one is 1 again.
    static constexpr int kLastSequence = 63355;

    // Takes the client's next sequence number and lists itself with the
    // client; callId may be null.
    RasTransaction(RasClient* client, int kind, const unsigned char* callId);
    ~RasTransaction() override;
    RasTransaction(const RasTransaction&) = delete;
    RasTransaction& operator=(const RasTransaction&) = delete;

    // Sends the message with up to retries resends, timeout ms apart: to the
    // gatekeeper's RAS address, or to the discovery group when multicast.
    void Send(int retries, unsigned long timeout, bool multicast = false);
    bool IsKey(uint32_t number) const { return number == seq; }

    static void _Timeout(OSObj* self, void* arg, unsigned long value);

    RasClient* client;
    int kind;
    uint32_t seq;
    unsigned char callId[kGuidSize];
    pthread_t thread;
    uint32_t sentTime = 0;
    OSTimerTrigger* timer;
    RasMessage* message;
    int tries = 0;
    int maxTries = 0;
    uint32_t timeout = 0;
    bool multicast = false;

private:
    void Timeout();
    void Transmit();
};
