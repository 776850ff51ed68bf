/*
 * Turns the key text of a table row into comparable values once, when the object is built, and
 * answers the tree's comparisons from them. Text mode compares the texts themselves, number mode
 * one int, and date-time mode five separate parts. A positive raw result means that the other key
 * is larger; Directed negates it when order is not set.
 */
#include "ldap/LDAPIndexObj.h"

#include <strings.h>

#include <climits>
#include <cstdlib>

namespace {

// A decimal number at p, as strtol reads it; p moves past it.
long Number(const char*& p) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    p = end;
    return value;
}

// A negative number becomes 0. Where no digits stand, strtol yields 0 and p stays put, so the
// caller's separator test sees the same character.
unsigned Part(const char*& p) {
    const long value = Number(p);
    return value < 0 ? 0 : value > static_cast<long>(UINT_MAX) ? UINT_MAX : static_cast<unsigned>(value);
}

int Sign(long long v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

LDAPIndexObj::LDAPIndexObj(LDAPRow* r, const char* key, int m, bool o)
    : row(r), keyText(key != nullptr ? key : ""), mode(m), order(o) {
    if (mode == kDateTime) {
        ReadDateTime();
        return;
    }
    const char* p = keyText;
    const long value = Number(p);
    // Keys outside the int range are clamped, so "3000000000" and "4000000000" compare as equal.
    number = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

void LDAPIndexObj::ReadDateTime() {
    // Each part is read only when its separator follows the one before.
    const char* p = keyText;
    hour = Part(p);
    if (*p != ':')
        return;
    ++p;
    minute = Part(p);
    if (*p != ' ')
        return;
    while (*p == ' ')
        ++p;
    day = Part(p);
    if (*p != '/')
        return;
    ++p;
    month = Part(p);
    if (*p != '/')
        return;
    ++p;
    year = Part(p);
}

int LDAPIndexObj::CompareNumbers(const LDAPIndexObj& other) const {
    // The other's number minus this one, without the overflow of a subtraction.
    return Sign(static_cast<long long>(other.number) - number);
}

int LDAPIndexObj::Compare(OSBTreeObj* o) {
    if (mode != kDateTime)
        return CompareLeft(o);
    const auto& other = *static_cast<LDAPIndexObj*>(o);
    const unsigned mine[] = {year, month, day, hour, minute};
    const unsigned theirs[] = {other.year, other.month, other.day, other.hour, other.minute};
    // The year comes first and the minute last, so the first difference decides: 2023 here against
    // 2024 there gives 1 with order set, -1 without.
    for (int i = 0; i < 5; ++i) {
        if (mine[i] != theirs[i])
            return Directed(mine[i] < theirs[i] ? 1 : -1);
    }
    return 0;
}

int LDAPIndexObj::CompareLeft(OSBTreeObj* o) {
    const auto& other = *static_cast<LDAPIndexObj*>(o);
    if (mode == kText)
        return Directed(strcasecmp(other.keyText, keyText));
    return Directed(CompareNumbers(other));
}

int LDAPIndexObj::CompareAmbiguous(OSBTreeObj* other, int) { return Compare(other); }
