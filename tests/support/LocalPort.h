#pragma once
// Ports for a program that a test starts beside itself and that binds a port
// of its own (SIPp, a STUN server).

#include <sys/types.h>

#include <string>

// A port of address (dotted) that no socket of type (SOCK_DGRAM for UDP,
// SOCK_STREAM for TCP) holds now: the one the kernel gives a probe socket of
// that type, closed again. Another program can take it before the test's
// program binds it, so a caller starts its program again on a fresh port
// when that bind fails. 0 when no probe socket can be bound.
unsigned short UnusedLocalPort(int type, const std::string& address = "127.0.0.1");

// Whether the process pid holds a socket of type bound to port (on any
// address of its own).
bool HoldsLocalPort(pid_t pid, int type, unsigned short port);

// What the system holds for the UDP sockets bound to port, for a test's
// failure message: each socket's unread bytes and the datagrams it dropped
// for want of room ("unread 0 bytes, 0 dropped"); "" when none is bound.
std::string UdpSocketQueues(unsigned short port);
