#pragma once
// GlobalCallMsg: a request of the phone application to the call-control
// thread as a whole. Made on the heap by the poster, appended to
// CallRecordTask::msgs under PALock, and deleted by the call-control thread
// once it has acted on it.

#include "common/UString.h"
#include "kernel/OSLink.h"

class GlobalCallMsg : public OSLinkListObj {
public:
    enum MsgId : int {
        None = 0,
        SendDiscover = 1,
        Logout = 2,
        Login = 3,
        // The phone application's own work on the call-control thread:
        // dropping the partner link (a hot-desking user has gone), and the
        // SIP phone registration's new contact (args 0, of the phone args 1).
        DropPartner = 4,
        SIPContact = 5,
    };
    static constexpr int kArgs = 10;

    GlobalCallMsg() = default;
    explicit GlobalCallMsg(MsgId id) : id(id) {}
    ~GlobalCallMsg() override = default;
    void Free() override { delete this; }

    // Any other value is taken off the queue and dropped.
    MsgId id = None;
    // Texts the request carries, copied when it is posted (the login's user,
    // password and server), so that the call-control thread never reads
    // what the interface thread may be changing.
    UString args[kArgs];
    // A Logout of the shut-down: acted on only while the gatekeeper client
    // is registered, which only the call-control thread may ask it.
    bool ifRegistered = false;
};
