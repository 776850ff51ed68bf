#pragma once
// Start-up and shut-down of the H.323 stack, on the call-control thread.
// H323Init describes this endpoint in every message it sends, makes the
// station's MAC the node of every GUID, initialises the stack's three locks
// and seeds the random generator; H323Cleanup ends every session and call
// still alive and deletes the locks.

// kindFlags: bit 0 gatekeeper, 1 gateway, 2 MCU, 3 MC.
void H323Init(const char* productId, const char* versionId, int kindFlags);
void H323Cleanup();
