#pragma once
// SIPMBParameter: one line of a session description, "type=value", with the
// value cut into the token fields that its type letter defines (origin,
// connection, bandwidth, time, media and attribute lines). Fields hold every
// token whole: a long fmtp value or a media line with many formats keeps all
// of it. Owned by the description (or the list) that holds it; owns its
// sub-parameters. Call-control thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPParameter.h"

#include <vector>

class SIPMBParameter : public SIPParameter {
public:
    // Field positions by line type.
    enum OriginField : int { O_USER = 0, O_SESSION_ID, O_VERSION, O_NET_TYPE, O_ADDR_TYPE, O_ADDRESS };
    enum ConnectionField : int { C_NET_TYPE = 0, C_ADDR_TYPE, C_ADDRESS };
    enum BandwidthField : int { B_TYPE = 0, B_BANDWIDTH };
    enum TimeField : int { T_START = 0, T_STOP };
    // A media line's formats follow its transport; an attribute line's
    // values follow its name.
    enum MediaField : int { M_MEDIA = 0, M_PORT, M_TRANSPORT, M_FORMATS };
    enum AttributeField : int { A_NAME = 0, A_VALUES };

    // The whole line as the value; Parse splits it at "=", MBParse tokenises.
    explicit SIPMBParameter(const SIPData& line) : SIPParameter(line) {}
    SIPMBParameter(const SIPData& name, const SIPData& value) : SIPParameter(name, value) {}

    // A line made from text, split at "=", its value without surrounding
    // blanks and double quotes, tokenised.
    static SIPMBParameter* FromLine(const SIPData& line);
    // The same from a view of the line's text.
    static SIPMBParameter* FromText(std::string_view line);
    // The same name and value, tokenised; sub-parameters are not copied.
    SIPMBParameter* Duplicate() const;
    // Fills the fields from the value by the line type; always true.
    bool MBParse();

    // The type letter: the first character of the name, NUL for none.
    char Type() const { return name.empty() ? '\0' : name[0]; }
    // Field i; the empty text past the last field.
    const SIPData& Field(int i) const;
    int FieldCount() const { return static_cast<int>(fields.size()); }
    void SetField(int i, const SIPData& text);
    // Media lines: the formats; attribute lines: the values after the name.
    int FormatCount() const { return ListCount(M_FORMATS); }
    const SIPData& Format(int i) const { return Field(i < 0 ? -1 : M_FORMATS + i); }
    int ValueCount() const { return ListCount(A_VALUES); }
    const SIPData& Value(int i) const { return Field(i < 0 ? -1 : A_VALUES + i); }

    // Appends name "=" value and CR LF for each line of the list.
    static void RenderLines(const OSIndirectList& lines, SIPData& out);
    // The first line of a list of that type letter, or null.
    static SIPMBParameter* FirstOfType(const OSIndirectList& lines, char type);
    // Takes the first line off a list (without deleting it); null when empty.
    static SIPMBParameter* TakeFirst(OSIndirectList* lines);
    // Takes every line off from, in order, onto the end of to, tokenised
    // (unless the caller has just done so: tokenised).
    static void MoveLines(OSIndirectList* from, OSIndirectList& to, bool tokenised = false);

    // Attribute lines of a media description: the name=value parameters of
    // the second value (an fmtp line's format parameters).
    SIPParameterList params;
    std::vector<SIPData, SIPArenaAllocator<SIPData>> fields;

private:
    int ListCount(int first) const { return FieldCount() > first ? FieldCount() - first : 0; }
};
