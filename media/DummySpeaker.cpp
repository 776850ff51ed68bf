/*
 * Hands each frame on or frees it, returning 0 either way.
 */
#include "media/DummySpeaker.h"

#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

int DummySpeaker::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    if (HandToRemote(buf))
        return 0;
    os_print("DummySpeaker::DataIndication - discarding");
    // HandToRemote returned false, so the buffer is still ours to free.
    buf->Free();
    return 0;
}
