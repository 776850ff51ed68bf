/*
 * Answers a text request with one empty string shared by all callers.
 */
#include "ldap/DbValue.h"

const char* DbValue::GetText(char*, bool) {
    static const char kEmpty[] = "";
    return kEmpty;
}
