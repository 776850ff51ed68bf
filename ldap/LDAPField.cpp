#include "ldap/LDAPField.h"

#include <climits>
#include <cstdlib>

LDAPField::LDAPField(const char* n, const char* v) : name(n), value(v) {}

LDAPField::operator int() const {
    // Clamped rather than undefined for texts beyond the range of int.
    const long number = std::strtol(value, nullptr, 10);
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return static_cast<int>(number);
}
