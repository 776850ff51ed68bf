#pragma once
// The round trip every decoded PER value must make: it encodes, the
// encoding decodes into a new root value of the same type, and that value
// encodes to the same bytes. One refusal is by design: an extension
// addition whose encoding does not fit the open-type area (as the PBX's
// decoder reads additions), which fails as a write overrun; with an
// output this large nothing else can overrun.

#include "h323/Asn.h"
#include "h323/PERStream.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstring>
#include <vector>

inline void RequirePERRoundTrip(const Asn& value) {
    const AsnModule* module = value.Module();
    const AsnRef* type = value.TypeRecord();
    // A SEQUENCE OF narrowed by the component that holds it takes its SIZE
    // from there, which a new root value would not have.
    const AsnField* field = value.FieldRecord();
    if (module == nullptr || type == nullptr || (field != nullptr && field->kind == ASN_TYPE_REF && field->constrained))
        return;
    static std::vector<unsigned char> first(1 << 16);
    static std::vector<unsigned char> second(1 << 16);
    PERStream out(first.data(), static_cast<int>(first.size()));
    const int length = out.Encode(value);
    if (out.Error() != nullptr) {
        FuzzRequire(std::strcmp(out.Error(), "Write overrun") == 0 || std::strcmp(out.Error(), "Write underrun") == 0,
                    out.Error());
        return;
    }
    Asn again(*module, static_cast<int>(type - module->types));
    PERStream in(first.data(), length);
    const int read = in.Decode(again);
    FuzzRequire(in.Error() == nullptr, in.Error());
    FuzzRequire(read >= length - 1, "the encoding decodes in full");
    PERStream out2(second.data(), static_cast<int>(second.size()));
    const int length2 = out2.Encode(again);
    FuzzRequire(out2.Error() == nullptr, out2.Error());
    FuzzRequire(length2 == length && std::memcmp(first.data(), second.data(), static_cast<size_t>(length)) == 0,
                "decoding the encoding gives the same value");
}
