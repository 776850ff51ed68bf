#pragma once
// SIPContact: one binding that an agent registered with the registrar: the
// contact URI of a REGISTER with the expiry granted to it. The registrar's
// sweep counts it down every 10 s; it goes once its lifetime (the expiry
// and a minute of grace) is over. Owned by its registration's list;
// call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>

class SIPContact : public OSListObj {
public:
    // What a binding may be kept past its expiry.
    static constexpr int kGraceSeconds = 60;

    SIPContact(const SIPData& addrbinding, const SIPData& uribody, const SIPData& user, const SIPData& ipaddress,
               const SIPData& port, double qval, int exp, SIPTransportType transport, const SIPData& extraUser,
               const SIPData& matchUser, const SIPData& extraAddress, const SIPData& contactUserAgent);
    // A copy of other, for a REGISTER being decided.
    SIPContact* Clone() const;
    // Takes over the values of a refresh, lifetime included. False, nothing
    // changed, for an expiry of 0.
    bool Update(const SIPData& addrbinding, const SIPData& uribody, const SIPData& user, const SIPData& ipaddress,
                const SIPData& port, double qval, int exp, const SIPData& extraUser, const SIPData& matchUser,
                const SIPData& extraAddress, const SIPData& contactUserAgent);
    // One sweep of seconds: false once the lifetime is over.
    bool Age(int seconds);

    SIPData addrbinding;
    SIPData uribody;
    double qval = 0;
    SIPTransportType transport;
    uint32_t exp = 0;
    int32_t lifetime = 0;
    SIPData user;
    SIPData ipaddress;
    SIPData port;
    SIPData extraUser;
    SIPData matchUser;
    SIPData extraAddress;
    SIPData contactUserAgent;

private:
    SIPContact() = default;
    void Trace(const char* what) const;
};
