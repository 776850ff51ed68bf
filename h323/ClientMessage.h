#pragma once
// ClientMessage: one event of a call queued to its call client (H323Client),
// with the one payload the event carries. The call objects make these on the
// call-control thread or elsewhere in the kernel; the client's queue trigger
// takes them on the client's task, calls the matching handler and deletes
// them.
//
// A message owns its H.225.0 message, capability set and service PDU until
// a handler takes them; the MSA passes to the handler and is never freed
// with the message.

#include "kernel/OSLink.h"

#include <cstdint>

class H323Message;
class H450Service;
class MSA;
class MSCaps;

class ClientMessage : public OSLinkListObj {
public:
    enum Type : int32_t {
        SETUP = 0,
        SETUPACK = 1,
        PROCEEDING = 2,
        ALERTING = 3,
        PROGRESS = 4,
        CONNECT = 5,
        RELEASE = 6,
        CAPS = 7,
        MSD = 8,
        MSDACK = 9,
        OLC = 10,
        OLCACK = 11,
        OLCREJ = 12,
        CLC = 13,
        PAUSEDONE = 14,
        RESUMEDONE = 15,
        STARTCHANS = 16,
        REMHOLDDONE = 17,
        REMRETRIEVEDONE = 18,
        TRANSFERIDDONE = 19,
        TRANSFERDONE = 20,
        H450SERVICE = 21,
    };

    explicit ClientMessage(Type type) : type(type) {}
    ~ClientMessage() override;
    ClientMessage(const ClientMessage&) = delete;
    ClientMessage& operator=(const ClientMessage&) = delete;
    // Not pooled: deletes itself with what it still holds.
    void Free() override { delete this; }

    // The enumerator's name; "???" for a value outside the type.
    static const char* TypeName(int type);

    Type type;
    H323Message* message = nullptr;  // owned: types 0 to 6
    MSCaps* caps = nullptr;          // owned: type 7
    uint32_t a = 0;                  // type 8
    uint32_t b = 0;
    uint32_t c = 0;                  // type 9
    MSA* msa = nullptr;              // not owned: types 10 to 13
    int32_t number = 0;              // the reject cause of type 12
    H450Service* service = nullptr;  // owned: type 21
};
