#pragma once
// InfoThread: the phone application's presence task, which polls the
// directory for the people behind the speed dials. Made at start-up and
// stopped at shut-down by the phone application, which owns it.

#include "app/phone/PhoneTask.h"

class InfoThread final : public PhoneTask {
public:
    InfoThread() : PhoneTask("InfoThread") { Start(); }
    ~InfoThread() override;
    // Logs "InfoThread::Stop", then stops the task.
    void Stop();
};
