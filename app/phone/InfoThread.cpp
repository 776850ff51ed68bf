#include "app/phone/InfoThread.h"

#include "kernel/OSConsole.h"

InfoThread::~InfoThread() {
    os_print("InfoThread stopping...");
    PhoneTask::Stop();
}

void InfoThread::Stop() {
    os_print("InfoThread::Stop");
    PhoneTask::Stop();
}
