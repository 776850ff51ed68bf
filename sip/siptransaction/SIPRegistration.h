#pragma once
// SIPRegistration: what the registrar keeps for one address of record: the
// agent that registered it (where its REGISTER came from and where answers
// and requests to it go), its bindings, the record the registration policy
// accepted, and the passwords the policy asked to be checked.
//
// A REGISTER is taken into a copy first (Candidate, Update); the registrar
// adopts the copy only once the policy accepted the request, so that no
// unauthenticated request adds, moves or removes a binding. "Where answers
// go" is the REGISTER's answer destination (RFC 3261 section 18.2.2 with
// RFC 3581): its source address, and over UDP the Via port unless the agent
// asked for rport; what the agent writes into its Via is not taken.
//
// Owned by the registrar's list; owns its contacts, not its record (the
// registrar deletes that). Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>

class Registration;
class SIPContact;
class SIPMessage;
class SIPMsgHdr;

class SIPRegistration : public OSListObj {
public:
    // The most expiry the registrar grants, in seconds.
    static constexpr int kMaxExpires = 600;
    // The most bindings one address of record keeps; further contacts of a
    // REGISTER are left unbound (traced).
    static constexpr uint32_t kMaxContacts = 8;

    explicit SIPRegistration(const SIPData& aor);
    SIPRegistration(const SIPRegistration&) = delete;
    SIPRegistration& operator=(const SIPRegistration&) = delete;
    ~SIPRegistration() override;

    void SetReceiveInfo(const SIPData& address, const SIPData& port, SIPTransportType transport);
    void SetSendInfo(const SIPData& address, const SIPData& port, SIPTransportType transport);
    // The binding of that key and transport, or null.
    SIPContact* GetContact(const SIPData& aor, SIPTransportType transport) const;
    // Takes a REGISTER in (the number is not used). False for a Contact that
    // is neither "*" nor a URI with a user@host.
    bool Update(long, SIPMessage* request);
    // Ages every binding by seconds and drops those past their lifetime;
    // whether any went.
    bool CheckExpire(int seconds);

    // A copy to take a REGISTER into: the same sender, texts and bindings,
    // no record and no passwords.
    SIPRegistration* Candidate() const;
    // Takes over the sender, texts and bindings of candidate.
    void Adopt(SIPRegistration& candidate);
    // It holds bindings (a REGISTER of it was accepted).
    bool Admitted() const { return contacts.count != 0; }

    SIPData receivedAddr;
    SIPData receivedPort;
    SIPTransportType receivedTransport = SIP_UDP;
    SIPData viaHost;
    SIPData viaPort;
    SIPTransportType viaTransport = SIP_UDP;
    SIPData addrofrecord;
    SIPData user;
    SIPData toUser;
    SIPData toAddr;
    SIPData userAgent;
    SIPData callId;
    OSIndirectList contacts{1};  // of SIPContact
    Registration* registration = nullptr;
    SIPData password;
    SIPData altPassword;
    // The last credentials checked were right but their nonce had expired.
    bool staleNonce = false;
    // When it was made, and from where: a registration that gains no
    // binding is dropped after a while, and a source may hold few of them.
    uint32_t createdAt = 0;
    SIPData firstSource;

private:
    bool TakeContact(SIPMessage* request, SIPMsgHdr* header, int* largest);
};
