#pragma once
// LDAPTable: directory entries in memory as rows. It takes the entries of a
// running search, finds, sorts, copies and renames rows, and writes rows back
// through a session. A table owns its rows and is used on one thread at a
// time, like the session that fills it.

#include "kernel/OSLink.h"
#include "ldap/LDAPRow.h"

class LDAPSession;

class LDAPTable : public OSListObj {
public:
    LDAPTable();
    LDAPTable(const LDAPTable& other);
    ~LDAPTable() override;
    // Copies of the other table's rows in place of this one's.
    LDAPTable& operator=(const LDAPTable& other);
    // Appends a copy of the row, or copies of all rows of the table.
    LDAPTable& operator+=(const LDAPRow& row);
    LDAPTable& operator+=(const LDAPTable& other);

    void Flush();
    int GetRowCount() const { return static_cast<int>(rows.count); }
    // The row at a 0-based index; the shared empty row outside the table.
    // Never null; the empty row cannot be written.
    const LDAPRow* Get(int index) const;
    const LDAPRow& operator[](int index) const { return *Get(index); }
    // The row at the index to change it; null outside the table.
    LDAPRow* At(int index);
    void Rename(const char* oldName, const char* newName);

    // Turns the rest of the session's running search into rows: at the end
    // with append set, else in front (so a fetch stands in reverse order of
    // arrival). With unique set, an entry whose dn a row already has is
    // dropped. An entry without attributes ends the fetch and the search.
    void Fetch(LDAPSession& session, bool append, bool unique);
    // The first row whose first field of that name has exactly that value.
    LDAPRow* Find(const char* name, const char* value);
    // Orders the rows by one field. The key is [+][-][$][:]name: "+" alone
    // sorts ascending, otherwise descending; "$" compares text without
    // regard to case, ":" reads "h:mm d/m/y" date-times, neither numbers.
    void Sort(const char* key);

    // The row operation on every row in order; the first failure, else 0.
    int Modify(LDAPSession& session);
    int Delete(LDAPSession& session);
    int Add(LDAPSession& session);

    void Print() const;

    static const LDAPRow& EmptyRow();

    OSIndirectList rows;

private:
    void Append(const LDAPTable& other);
    template <typename Write>
    int EveryRow(Write write);
};
