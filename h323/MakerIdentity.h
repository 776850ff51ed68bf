#pragma once
// MakerIdentity: how the stack names the PBX maker on the wire. The maker's
// supplementary-service operations are object identifiers under the maker's
// private-enterprise arc (the arc, ".2.", the operation's number 1 to 25),
// and the maker's H.221 non-standard parameters carry its T.35 manufacturer
// code with country code 180 and extension 0.
//
// Both are settings. The defaults are placeholders that name no real maker:
// the arc is 1.3.6.1.4.1.32473, the enterprise number set aside for
// documentation (RFC 5612), and the manufacturer code is 0xFFFF. The phone
// application sets the real values at start-up, before the stack runs.
//
// Any thread may read. A setter publishes a new immutable record, so that a
// text handed out earlier stays valid and unchanged for the life of the
// process; setting is expected once, at start-up.

#include <cstddef>
#include <cstdint>

class MakerIdentity {
public:
    static constexpr const char* kPlaceholderArc = "1.3.6.1.4.1.32473";
    static constexpr uint16_t kPlaceholderManufacturerCode = 0xFFFF;
    static constexpr int kT35CountryCode = 180;
    static constexpr int kT35Extension = 0;
    // The maker's operations are numbered 1 to this.
    static constexpr int kOperations = 25;

    // The arc as dotted text, without a trailing dot.
    static const char* EnterpriseArc();
    // Takes a dotted object identifier of at most 64 characters with at
    // least two arcs; false (nothing changes) for any other text.
    static bool SetEnterpriseArc(const char* arc);

    static uint16_t ManufacturerCode();
    static void SetManufacturerCode(uint16_t code);

    // The object identifier of operation n (the arc, ".2.", n), null for a
    // number outside 1 to 25.
    static const char* OperationOid(int n);
    // The number of a maker's operation identifier, 0 when oid is not one.
    static int OperationNumber(const char* oid);
    // The part of oid after the arc (".2.7"; "" for the arc itself) when oid
    // lies under the arc, else null.
    static const char* AfterArc(const char* oid);
    // The same against any arc.
    static const char* AfterArc(const char* oid, const char* arc);
};
