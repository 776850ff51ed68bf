#pragma once
// CodeName: one entry of a table that names protocol codes in traces
// (message types, information elements, operations, errors, problems), and
// the look-up these tables share. The tables are constant, read from any
// thread.

#include <cstddef>

struct CodeName {
    int code;
    const char* name;
};

// The name of the code, null when the table does not hold it.
template <std::size_t N>
const char* LookupCodeName(const CodeName (&table)[N], int code) {
    for (const CodeName& entry : table) {
        if (entry.code == code)
            return entry.name;
    }
    return nullptr;
}
