/*
 * Keeps a peer's address in two forms that must agree: texts for the SIP side and a network-order
 * socket address for sending. One constructor parses given texts into the socket address; the
 * other two fill the socket address first and let SetTexts derive the texts.
 */
#include "sip/siptransport/SIPTransportConnection.h"

#include "common/DottedIPv4.h"

#include <arpa/inet.h>

SIPTransportConnection::SIPTransportConnection(OSIO* io, const SIPData& address, const SIPData& port,
                                               SIPTransportType type)
    : address(address), port(port), transportText(SIPTransportText(type)), io(io), type(type) {
    socketAddress.sin_family = AF_INET;
    uint32_t parsed = 0;
    // Text that is not a dotted address leaves the address zero, so Resolved() stays false.
    if (ReadDottedIPv4(address.str(), &parsed))
        socketAddress.sin_addr.s_addr = htonl(parsed);
    long number = port.ConvertLong();
    // A port outside 0 to 65535 becomes 0 instead of wrapping: "70000" would otherwise turn into
    // 4464. The text keeps "70000".
    socketAddress.sin_port = htons(static_cast<uint16_t>(number >= 0 && number <= 65535 ? number : 0));
}

SIPTransportConnection::SIPTransportConnection(OSIO* io, unsigned long address, unsigned short port,
                                               SIPTransportType type)
    : transportText(SIPTransportText(type)), io(io), type(type) {
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
    socketAddress.sin_port = htons(port);
    SetTexts();
}

SIPTransportConnection::SIPTransportConnection(OSIO* io, const sockaddr_in* address, SIPTransportType type)
    : transportText(SIPTransportText(type)), io(io), type(type) {
    socketAddress.sin_family = AF_INET;
    if (address != nullptr)
        socketAddress = *address;
    SetTexts();
}

void SIPTransportConnection::SetTexts() {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &socketAddress.sin_addr, text, sizeof text);
    address = text;
    port = SIPData(static_cast<int>(ntohs(socketAddress.sin_port)));
}
