#pragma once
// DirThread: the phone application's directory-search task, so that a
// search never holds up the interface thread. Made at start-up and stopped
// at shut-down by the phone application, which owns it.

#include "app/phone/PhoneTask.h"

class DirThread final : public PhoneTask {
public:
    DirThread() : PhoneTask("DirThread") { Start(); }
    ~DirThread() override;
};
