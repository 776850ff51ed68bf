#include "app/phone/DirThread.h"

#include "kernel/OSConsole.h"

DirThread::~DirThread() {
    os_print("DirThread stopping...");
    PhoneTask::Stop();
}
