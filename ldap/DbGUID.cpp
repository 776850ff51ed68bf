/*
 * Answers a request for a GUID's text by emptying the caller's buffer.
 */
#include "ldap/DbGUID.h"

char* DbGUID::GetText(char* buffer) {
    if (buffer != nullptr)
        buffer[0] = '\0';
    return buffer;
}
