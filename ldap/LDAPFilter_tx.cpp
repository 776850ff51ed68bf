/*
 * Turns the text form of a search filter into a BER tree. Parse finds the bracket that closes the
 * filter, then either builds the nested filters of &, | and ! one after another or hands a
 * comparison to ParseSimple, which passes values with asterisks to ParseSubstrings. The tree is
 * kept in body, to which Length and BerEncode forward. After a failure body is empty and nothing
 * would be written, so callers check IsValid() first.
 */
#include "ldap/LDAPFilter_tx.h"

#include "kernel/OSConsole.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long kShortest = 5;  // "(a=b)"

}  // namespace

LDAPFilter_tx::LDAPFilter_tx(const char* text) : ASN1Type(kAnd) {
    if (text == nullptr)
        text = "";
    const char* next = nullptr;
    valid = Parse(text, text + std::strlen(text), next, text);
}

LDAPFilter_tx::LDAPFilter_tx(const char* text, const char* limit, const char*& next, const char* whole)
    : ASN1Type(kAnd) {
    valid = Parse(text, limit, next, whole);
}

unsigned long LDAPFilter_tx::Length() { return body != nullptr ? body->Length() : 0; }

void LDAPFilter_tx::BerEncode(unsigned char*& cursor) {
    if (body != nullptr)
        body->BerEncode(cursor);
}

bool LDAPFilter_tx::Fail(const char* reason, const char* whole) {
    os_print("LDAPFilter_tx: filter %s %s", reason, whole);
    body.reset();
    return false;
}

bool LDAPFilter_tx::Parse(const char* text, const char* limit, const char*& next, const char* whole) {
    if (limit - text < kShortest)
        return Fail("too short", whole);
    if (text[0] != '(')
        return Fail("parse error", whole);

    const char* close = nullptr;
    const char* equals = nullptr;
    int depth = 0;
    // For (&(a=b)(c=d)) the depth returns to 0 at index 12. Brackets inside values are counted
    // too, so a literal one must be escaped as \28 or \29.
    for (const char* p = text; p < limit; ++p) {
        if (*p == '(') {
            ++depth;
        } else if (*p == ')') {
            if (--depth == 0) {
                close = p;
                break;
            }
        } else if (*p == '=' && equals == nullptr) {
            equals = p;
        }
    }
    if (close == nullptr)
        return Fail("parse error", whole);
    next = close + 1;

    const char op = text[1];
    if (op == '&' || op == '|' || op == '!') {
        tag = op == '&' ? kAnd : op == '|' ? kOr : kNot;
        auto filter = std::make_unique<ASN1Sequence>(tag);
        // In that example the first part starts at index 2 and sets after to 7; the second sets it
        // to 12, which is close, and the loop ends.
        for (const char* cursor = text + 2; cursor < close;) {
            const char* after = nullptr;
            auto* sub = new LDAPFilter_tx(cursor, limit, after, whole);
            // The nested parse has already logged the reason, and filter does not own sub yet,
            // hence the delete.
            if (!sub->IsValid()) {
                delete sub;
                body.reset();
                return false;
            }
            filter->Add2Seq(sub);
            cursor = after;
        }
        body = std::move(filter);
        return true;
    }
    // Refuses an empty name as in (=abc), so that ParseSimple finds a character of the name or
    // operator at equals[-1].
    if (equals == nullptr || equals == text + 1)
        return Fail("parse error", whole);
    if (!ParseSimple(text, equals, close))
        return Fail("parse error", whole);
    return true;
}

bool LDAPFilter_tx::ParseSimple(const char* open, const char* equals, const char* close) {
    const char* attrEnd = equals;
    tag = kEquality;
    if (equals[-1] == '>' || equals[-1] == '<') {
        tag = equals[-1] == '>' ? kGreaterOrEqual : kLessOrEqual;
        --attrEnd;
    }
    const auto* attr = reinterpret_cast<const unsigned char*>(open + 1);
    const auto attrSize = static_cast<unsigned long>(attrEnd - (open + 1));
    const std::string value(equals + 1, close);

    if (tag == kEquality && value == "*") {
        tag = kPresent;
        // A presence test is encoded as the bare attribute name under its own tag, with no
        // sequence around it.
        body = std::make_unique<ASN1String>(attr, attrSize);
        body->tag = kPresent;
        return true;
    }
    auto filter = std::make_unique<ASN1Sequence>(tag);
    filter->Add2Seq(new ASN1String(attr, attrSize));
    // Tested on the raw text, before unescaping, so \2a remains a literal asterisk in an equality
    // match.
    if (tag == kEquality && value.find('*') != std::string::npos) {
        tag = kSubstrings;
        filter->tag = kSubstrings;
        if (!ParseSubstrings(filter.get(), value.c_str()))
            return false;
        body = std::move(filter);
        return true;
    }
    auto* assertion = new ASN1String(value.c_str(), 1);
    filter->Add2Seq(assertion);
    if (!assertion->IsValid())
        return false;
    body = std::move(filter);
    return true;
}

bool LDAPFilter_tx::ParseSubstrings(ASN1Sequence* filter, const char* value) {
    std::vector<std::string> pieces;
    for (const char* start = value;;) {
        const char* star = std::strchr(start, '*');
        if (star == nullptr) {
            pieces.emplace_back(start);
            break;
        }
        pieces.emplace_back(start, star);
        start = star + 1;
    }
    auto* list = new ASN1Sequence();
    // The list joins filter before it is filled, so a bad piece can simply return and the owners
    // free everything.
    filter->Add2Seq(list);
    auto add = [list](const std::string& piece, unsigned char pieceTag) {
        auto* s = new ASN1String(piece.c_str(), 1);
        s->tag = pieceTag;
        list->Add2Seq(s);
        return s->IsValid();
    };
    if (!pieces[0].empty() && !add(pieces[0], 0x80))
        return false;
    // Two asterisks side by side end the list: only the pieces before them go.
    for (size_t i = 1; i < pieces.size() && !pieces[i].empty(); ++i) {
        // The value ab*cd*ef gives ab with 0x80, cd with 0x81 and ef with 0x82; for ab* the last
        // piece is empty and the list holds ab alone.
        if (!add(pieces[i], i + 1 == pieces.size() ? 0x82 : 0x81))
            return false;
    }
    return true;
}
