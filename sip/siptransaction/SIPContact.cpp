/*
 * Keeps two clocks for a registered binding: exp, the seconds still granted, and lifetime, which
 * runs kGraceSeconds longer and alone decides when the binding goes. Construction and Update set
 * both from the same expiry, and Age counts both down. Clone makes an independent copy, so a
 * change can be tried without touching the listed binding.
 */
#include "sip/siptransaction/SIPContact.h"

#include "sip/sipdata/SIPStackServices.h"

// An empty port is stored as 5060, the SIP default. A negative expiry gives an exp of 0, while
// lifetime is still reckoned from the value as passed.
SIPContact::SIPContact(const SIPData& addrbindingIn, const SIPData& uribodyIn, const SIPData& userIn,
                       const SIPData& ipaddressIn, const SIPData& portIn, double qvalIn, int expIn,
                       SIPTransportType transportIn, const SIPData& extraUserIn, const SIPData& matchUserIn,
                       const SIPData& extraAddressIn, const SIPData& contactUserAgentIn)
    : addrbinding(addrbindingIn),
      uribody(uribodyIn),
      qval(qvalIn),
      transport(transportIn),
      exp(expIn > 0 ? static_cast<uint32_t>(expIn) : 0),
      lifetime(expIn + kGraceSeconds),
      user(userIn),
      ipaddress(ipaddressIn),
      port(portIn.empty() ? SIPData("5060") : portIn),
      extraUser(extraUserIn),
      matchUser(matchUserIn),
      extraAddress(extraAddressIn),
      contactUserAgent(contactUserAgentIn) {
    Trace("SIPContact");
}

// Copies field by field into a default-constructed object, so the list base is not copied and the
// caller owns the result. A field added to the class must be added here too.
SIPContact* SIPContact::Clone() const {
    auto* copy = new SIPContact();
    copy->addrbinding = addrbinding;
    copy->uribody = uribody;
    copy->qval = qval;
    copy->transport = transport;
    copy->exp = exp;
    copy->lifetime = lifetime;
    copy->user = user;
    copy->ipaddress = ipaddress;
    copy->port = port;
    copy->extraUser = extraUser;
    copy->matchUser = matchUser;
    copy->extraAddress = extraAddress;
    copy->contactUserAgent = contactUserAgent;
    return copy;
}

bool SIPContact::Update(const SIPData& addrbindingIn, const SIPData& uribodyIn, const SIPData& userIn,
                        const SIPData& ipaddressIn, const SIPData& portIn, double qvalIn, int expIn,
                        const SIPData& extraUserIn, const SIPData& matchUserIn, const SIPData& extraAddressIn,
                        const SIPData& contactUserAgentIn) {
    // Tested before the first assignment, so a refused refresh leaves the binding whole.
    if (expIn <= 0)
        return false;
    addrbinding = addrbindingIn;
    uribody = uribodyIn;
    user = userIn;
    ipaddress = ipaddressIn;
    port = portIn.empty() ? SIPData("5060") : portIn;
    qval = qvalIn;
    exp = static_cast<uint32_t>(expIn);
    lifetime = expIn + kGraceSeconds;
    extraUser = extraUserIn;
    matchUser = matchUserIn;
    extraAddress = extraAddressIn;
    contactUserAgent = contactUserAgentIn;
    Trace("Update");
    return true;
}

bool SIPContact::Age(int seconds) {
    // exp is unsigned, so it stops at 0 instead of wrapping; lifetime is signed and runs on. With
    // an expiry of 3600 and sweeps of 10, exp reaches 0 at sweep 360 with lifetime at 60, and
    // sweep 366 returns false.
    exp = exp > static_cast<uint32_t>(seconds) ? exp - static_cast<uint32_t>(seconds) : 0;
    lifetime -= seconds;
    return lifetime > 0;
}

void SIPContact::Trace(const char* what) const {
    SIPStackServices::Trace(1, "SIPContact::%s AOR %s URIBODY %s USER %s IPADDR %s PORT %s QVAL %f EXP %d\n", what,
                            addrbinding.c_str(), uribody.c_str(), user.c_str(), ipaddress.c_str(), port.c_str(), qval,
                            static_cast<int>(exp));
}
