#pragma once
// RegistrationServer: the owner of registered endpoints, as the records of
// those endpoints see it: the gatekeeper side and the SIP registrar
// implement it. Called on the call-control thread.

#include <cstdint>

class Registration;

class RegistrationServer {
public:
    virtual ~RegistrationServer() {}
    // A registered endpoint missed its keep-alive; the caller deletes the
    // record afterwards.
    virtual void KeepAliveTimeout(Registration* registration) = 0;
    // The server's own IPv4 address (host order) and port.
    virtual uint32_t GetLocalAddress() = 0;
    virtual uint16_t GetLocalPort() = 0;
};
