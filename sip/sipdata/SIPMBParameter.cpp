#include "sip/sipdata/SIPMBParameter.h"

#include <algorithm>

namespace {

// Takes the text in front of the first sep off rest, and the separator with
// it; false, rest untouched, when rest holds no sep.
bool Cut(std::string_view& rest, char sep, std::string_view& piece) {
    size_t at = rest.find(sep);
    if (at == std::string_view::npos) {
        piece = std::string_view();
        return false;
    }
    piece = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return true;
}

// The last of a run of fixed fields takes the next piece, or what is left.
void FillLast(std::string_view& rest, SIPData& field) {
    std::string_view piece;
    if (Cut(rest, ' ', piece))
        field.Assign(piece);
    else if (!rest.empty())
        field.Assign(rest);
}

// count fields at blanks: each cut that finds a blank fills the next of
// the first count-1 fields, and the last field takes what follows, so that a
// line short of tokens still puts its last token into the last field.
void CutFixed(std::string_view rest, std::vector<SIPData, SIPArenaAllocator<SIPData>>& fields, int count) {
    fields.assign(static_cast<size_t>(count), SIPData());
    std::string_view piece;
    for (int k = 0; k + 1 < count; ++k) {
        if (Cut(rest, ' ', piece))
            fields[static_cast<size_t>(k)].Assign(piece);
    }
    FillLast(rest, fields[static_cast<size_t>(count - 1)]);
}

// Every blank-separated token of rest, appended.
void CutList(std::string_view rest, std::vector<SIPData, SIPArenaAllocator<SIPData>>& fields) {
    std::string_view piece;
    while (Cut(rest, ' ', piece))
        fields.emplace_back(piece);
    if (!rest.empty())
        fields.emplace_back(rest);
}

// How many pieces CutList makes of rest, at most.
size_t Pieces(std::string_view rest) { return 1 + static_cast<size_t>(std::count(rest.begin(), rest.end(), ' ')); }

const SIPData& Empty() {
    static const SIPData empty;
    return empty;
}

}  // namespace

SIPMBParameter* SIPMBParameter::FromLine(const SIPData& line) { return FromText(line.View()); }

SIPMBParameter* SIPMBParameter::FromText(std::string_view line) {
    // Split as Parse splits a line that has no name yet.
    auto* p = new SIPMBParameter(SIPData(), SIPData());
    p->SplitRaw(line);
    // Parse takes one pair of quotes off; a value quoted twice would lose
    // the next pair when its rendering is read, so every pair goes now.
    SIPData& v = p->value;
    while (v.length() >= 2 && v[0] == '"' && v[v.length() - 1] == '"') {
        v = v.SubString(1, v.length() - 1);
        v.RemoveBlanks();
    }
    p->MBParse();
    return p;
}

SIPMBParameter* SIPMBParameter::Duplicate() const {
    auto* copy = new SIPMBParameter(name, value);
    copy->Parse();
    copy->MBParse();
    return copy;
}

bool SIPMBParameter::MBParse() {
    fields.clear();
    std::string_view v = value.View();
    switch (Type()) {
    case 'o':
        CutFixed(v, fields, O_ADDRESS + 1);
        break;
    case 'c':
        CutFixed(v, fields, C_ADDRESS + 1);
        break;
    case 't':
        CutFixed(v, fields, T_STOP + 1);
        break;
    case 'b': {
        fields.assign(B_BANDWIDTH + 1, SIPData());
        std::string_view piece;
        if (Cut(v, ':', piece))
            fields[B_TYPE].Assign(piece);
        FillLast(v, fields[B_BANDWIDTH]);
        break;
    }
    case 'm':
        // Tokens by position, so that a media line without formats keeps its
        // transport where it belongs and never reads as format 0.
        fields.reserve(std::max<size_t>(Pieces(v), M_FORMATS));
        CutList(v, fields);
        if (fields.size() < M_FORMATS)
            fields.resize(M_FORMATS);
        break;
    case 'a': {
        std::string_view attribute;
        if (!Cut(v, ':', attribute)) {
            fields.push_back(value);
            break;
        }
        fields.reserve(1 + Pieces(v));
        fields.emplace_back(attribute);
        CutList(v, fields);
        break;
    }
    default:
        break;
    }
    return true;
}

const SIPData& SIPMBParameter::Field(int i) const {
    if (i < 0 || i >= FieldCount())
        return Empty();
    return fields[static_cast<size_t>(i)];
}

void SIPMBParameter::SetField(int i, const SIPData& text) {
    if (i < 0)
        return;
    if (i >= FieldCount())
        fields.resize(static_cast<size_t>(i) + 1);
    fields[static_cast<size_t>(i)] = text;
}

void SIPMBParameter::RenderLines(const OSIndirectList& lines, SIPData& out) {
    OSListIterator it(const_cast<OSIndirectList*>(&lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        static_cast<SIPMBParameter*>(o)->Render(&out, true);
        out += "\r\n";
    }
}

SIPMBParameter* SIPMBParameter::FirstOfType(const OSIndirectList& lines, char type) {
    OSListIterator it(const_cast<OSIndirectList*>(&lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* line = static_cast<SIPMBParameter*>(o);
        if (line->Type() == type)
            return line;
    }
    return nullptr;
}

SIPMBParameter* SIPMBParameter::TakeFirst(OSIndirectList* lines) {
    if (lines == nullptr || lines->FirstObject() == nullptr)
        return nullptr;
    auto* line = static_cast<SIPMBParameter*>(lines->FirstObject());
    lines->Remove(line);
    return line;
}

void SIPMBParameter::MoveLines(OSIndirectList* from, OSIndirectList& to, bool tokenised) {
    while (SIPMBParameter* line = TakeFirst(from)) {
        if (!tokenised)
            line->MBParse();
        line->AppendTo(to);
    }
}
