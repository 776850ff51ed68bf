/*
 * Gives the call operations bodies that do nothing: address and media getters answer 0 or null,
 * and senders drop what they are asked to send. A client can therefore drive a bound call without
 * first asking what its protocol supports. Real work is left to the two operations that receive
 * ownership and must release it, and to the destructor, which undoes the client's half of the
 * two-way binding made by H323Client::Bind.
 */
#include "h323/H323CallInterface.h"

#include "h323/H323Client.h"
#include "h323/H450Service.h"
#include "kernel/OSBuf.h"

H323CallInterface::H323CallInterface() = default;

// A call deleted while still bound leaves its client without a call, not
// with a pointer to freed memory.
H323CallInterface::~H323CallInterface() {
    // The second test protects a client that has since been bound to another call: deleting the
    // old call must not clear that newer pointer.
    if (client != nullptr && client->call == this)
        client->call = nullptr;
}

const char* H323CallInterface::Type() { return nullptr; }

char* H323CallInterface::GetCallId() { return nullptr; }

char* H323CallInterface::GetConferenceId() { return nullptr; }

void H323CallInterface::SetConferenceId(char*) {}

void H323CallInterface::SetTrunkGUID(unsigned char*) {}

void H323CallInterface::SetNat(DbSystem::NATMode, unsigned long, unsigned short) {}

unsigned long H323CallInterface::GetLocalAddress() { return 0; }

unsigned short H323CallInterface::GetLocalPort() { return 0; }

unsigned long H323CallInterface::GetRemoteAddress() { return 0; }

unsigned short H323CallInterface::GetRemotePort() { return 0; }

MSCaps* H323CallInterface::GetCaps() { return nullptr; }

MSA* H323CallInterface::GetForwardMsa() { return nullptr; }

MSA* H323CallInterface::GetReverseMsa() { return nullptr; }

// Reports success although nothing is opened, so a caller that tests the result carries on.
bool H323CallInterface::StartSession(SockAddr) { return true; }

void H323CallInterface::Setup(const wchar_t*, const char*, int, const wchar_t*, const char*, MSCaps*,
                              const wchar_t*) {}

void H323CallInterface::SetupAck() {}

void H323CallInterface::Proceeding(MSCaps*, int, int) {}

void H323CallInterface::Alerting(MSCaps*, int, int) {}

void H323CallInterface::Connect(const wchar_t*, MSCaps*, const wchar_t*) {}

void H323CallInterface::Progress(int, int, H323Reason, MSCaps*, char*) {}

void H323CallInterface::Disconnect(H323Reason) {}

void H323CallInterface::Signal(const char*, int) {}

// The buffer is gone on return, so the caller must not touch it again; null is accepted and
// ignored.
void H323CallInterface::SendH245Message(OSBuf* encoded) {
    if (encoded != nullptr)
        encoded->Free();
}

const char* H323CallInterface::GetStateStr(int) { return "<unknown>"; }

void H323CallInterface::SetCaps(MSCaps*) {}

void H323CallInterface::SetMSD(unsigned, unsigned) {}

void H323CallInterface::SendMSD(unsigned, unsigned) {}

void H323CallInterface::SendMSDAck(unsigned) {}

void H323CallInterface::SendMSDRej(unsigned) {}

void H323CallInterface::SendMSDRel() {}

bool H323CallInterface::IsMaster() { return false; }

void H323CallInterface::OpenLogicalChannel(MSA*) {}

void H323CallInterface::OpenLogicalChannelAck(MSA*) {}

void H323CallInterface::OpenLogicalChannelReject(MSA*, int) {}

void H323CallInterface::CloseLogicalChannel(MSA*) {}

void H323CallInterface::SendH245Message(H245Message&) {}

// The PDU is released whichever value the queue flag has.
void H323CallInterface::SendService(H450Service& pdu, bool) { pdu.Free(); }

void H323CallInterface::Pause(bool) {}

void H323CallInterface::Resume(MSCaps*) {}

// The mode list is not freed here: H323Client::ModeRequest frees it itself once this returns.
void H323CallInterface::RequestMode(int, Asn&) {}

void H323CallInterface::RequestModeAck(int, int) {}

void H323CallInterface::RequestModeReject(int, int) {}

void H323CallInterface::RequestModeRelease() {}
