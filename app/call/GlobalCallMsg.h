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
    };
    static constexpr int kArgs = 10;

    GlobalCallMsg() = default;
    explicit GlobalCallMsg(MsgId id) : id(id) {}
    ~GlobalCallMsg() override = default;
    void Free() override { delete this; }

    // Any other value is taken off the queue and dropped.
    MsgId id = None;
    // No request uses them yet.
    UString args[kArgs];
    // A Logout of the shut-down: acted on only while the gatekeeper client
    // is registered, which only the call-control thread may ask it.
    bool ifRegistered = false;
};
