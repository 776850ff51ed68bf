#pragma once
// ServiceArg: the argument or result of one supplementary-service operation
// (an H.450 module's type or the maker's), as a root Asn value that is
// decoded from, or encoded into, the buffer an APDU carries. The argument
// classes of the services derive from it. A value of the call-control
// thread, owned by whoever made it.
//
// The maker's login argument carries a login code: its value is never
// printed, not even when it fails to decode or encode.

#include "h323/Asn.h"

class OSBuf;

class ServiceArg : public Asn {
public:
    // A root value of the type; a given buffer is decoded at once.
    ServiceArg(const AsnModule& module, int type, OSBuf* encoded = nullptr);

    // PER-decodes the buffer's contents into the value (nothing for a null
    // buffer): the PER result, negative on failure, which is logged.
    int Decode(OSBuf* encoded);
    // PER-encodes the value into a new buffer holding just the encoding;
    // null, after a log line, on failure.
    operator OSBuf*() const;

    // True for a value that must not appear in a trace.
    bool Secret() const;

protected:
    // The order of the two aliases of an endpoint address the services build.
    enum class AliasOrder { digitsFirst, idFirst };

    // A text is given when it is not null and not empty: an alias or a
    // string with a size of at least one cannot carry an empty text.
    static bool Given(const char* text) { return text != nullptr && text[0] != 0; }
    static bool Given(const wchar_t* text) { return text != nullptr && text[0] != 0; }
    // The text itself, an empty text for null: what a mandatory string gets.
    static const char* TextOf(const char* text) { return text != nullptr ? text : ""; }

    // Adds an endpoint address as component index of parent: its list of
    // aliases, always present, holds a dialedDigits alias for given digits
    // and an h323-ID alias for a given name, in that order or the other.
    // Returns the address.
    static Asn& AddAddress(Asn& parent, int index, const char* digits, const wchar_t* name, AliasOrder order);
    // Adds the 16 octets of a GUID text (zeros for null, empty or a text
    // that is not a GUID) as component index of parent.
    static Asn& AddGuid(Asn& parent, int index, const char* text);
    // Drops the component index when present, so that a setter replaces it.
    void Drop(int index);
};
