/*
 * Passes each buffer straight to the base class's SendBuffer.
 */
#include "media/DummySource.h"

void DummySource::SendBuffer(OSBuf* buf) { MediaDevice::SendBuffer(buf); }
