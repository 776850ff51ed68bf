/*
 * Builds one attribute record by copying the given texts and rebuilding a null-terminated pointer
 * list over the copies, which values then exposes.
 */
#include "ldap/LDAPMod.h"

void LDAPMod::Set(const char* attribute, const char* value) {
    name = attribute != nullptr ? attribute : "";
    hasName = attribute != nullptr;
    texts.assign(1, value != nullptr ? value : "");
    operation = Replace;
    PointAtOwnValues();
}

void LDAPMod::AddValue(const char* value) {
    texts.emplace_back(value != nullptr ? value : "");
    PointAtOwnValues();
}

int LDAPMod::ValueCount() const {
    int n = 0;
    // Walks values itself, so a list supplied by the caller is counted too.
    for (char** v = values; v != nullptr && *v != nullptr; ++v)
        ++n;
    return n;
}

void LDAPMod::PointAtOwnValues() {
    // Rebuilt after every change: growing texts may move the strings.
    list.clear();
    for (std::string& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    values = list.data();
}
