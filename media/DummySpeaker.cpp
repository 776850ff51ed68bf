#include "media/DummySpeaker.h"

#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

int DummySpeaker::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    if (!HasRemoteAudio()) {
        os_print("DummySpeaker::DataIndication - discarding");
        buf->Free();
        return 0;
    }
    return remoteIO.Peer()->DataIndication(buf);
}
