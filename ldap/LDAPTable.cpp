/*
 * Keeps a list of rows and applies searching, sorting, fetching and writing to them as a whole.
 * Fetch walks the client's pending entries and builds one LDAPRow for each, while Sort passes the
 * rows through a temporary tree and back. The write methods share EveryRow, which hands each row
 * to its own LDAPRow method. Copies are deep, so tables never share rows.
 */
#include "ldap/LDAPTable.h"

#include "kernel/OSBTree.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPClient.h"
#include "ldap/LDAPIndexObj.h"
#include "ldap/LDAPSession.h"

#include <string>
#include <unordered_set>

LDAPTable::LDAPTable() : rows(1) {}

LDAPTable::LDAPTable(const LDAPTable& other) : OSListObj(other), rows(1) { Append(other); }

LDAPTable::~LDAPTable() = default;

LDAPTable& LDAPTable::operator=(const LDAPTable& other) {
    // Flushing first would otherwise leave nothing to copy from.
    if (&other == this)
        return *this;
    Flush();
    Append(other);
    return *this;
}

LDAPTable& LDAPTable::operator+=(const LDAPRow& row) {
    rows.Append(new LDAPRow(row));
    return *this;
}

LDAPTable& LDAPTable::operator+=(const LDAPTable& other) {
    Append(other);
    return *this;
}

void LDAPTable::Append(const LDAPTable& other) {
    // Counted first, so that a table appended to itself doubles once.
    int left = other.GetRowCount();
    OSListIterator it(const_cast<OSIndirectList*>(&other.rows));
    for (OSListObj* o; left-- > 0 && (o = it.Next()) != nullptr;)
        rows.Append(new LDAPRow(*static_cast<const LDAPRow*>(o)));
}

void LDAPTable::Flush() { rows.Flush(); }

const LDAPRow& LDAPTable::EmptyRow() {
    static const LDAPRow* empty = new LDAPRow();
    return *empty;
}

// Any index without a row gives the shared empty row, so callers can chain lookups without a null
// test.
const LDAPRow* LDAPTable::Get(int index) const {
    const LDAPRow* row = index >= 0 ? static_cast<const LDAPRow*>(rows[index]) : nullptr;
    return row != nullptr ? row : &EmptyRow();
}

// Gives null instead of the shared empty row, because the caller may write to the result.
LDAPRow* LDAPTable::At(int index) { return index >= 0 ? static_cast<LDAPRow*>(rows[index]) : nullptr; }

void LDAPTable::Rename(const char* oldName, const char* newName) {
    OSListIterator it(&rows);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<LDAPRow*>(o)->Rename(oldName, newName);
}

LDAPRow* LDAPTable::Find(const char* name, const char* value) {
    if (value == nullptr)
        return nullptr;
    OSListIterator it(&rows);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* row = static_cast<LDAPRow*>(o);
        // Has is needed because Get answers a missing name with the empty field, which would match
        // a search for an empty value. Only the first field of that name is compared.
        if (row->Has(name) && row->Get(name)->value == value)
            return row;
    }
    return nullptr;
}

// Expects the client to stand on an entry already; otherwise nothing is added. Rows are added
// until the client has no next entry, and then the client is flushed.
void LDAPTable::Fetch(LDAPSession& session, bool append, bool unique) {
    LDAPClient* client = session.client;
    if (client == nullptr || client->CurrentObject() == nullptr)
        return;
    // The dns the table holds, so that each entry is checked in one look-up.
    std::unordered_set<std::string> known;
    if (unique) {
        OSListIterator it(&rows);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            known.insert(static_cast<char*>(static_cast<LDAPRow*>(o)->Get("dn")->value));
    }
    for (;;) {
        char* name = nullptr;
        char* value = nullptr;
        // Only probes for an attribute; name and value go unused, as LDAPRow::Fetch starts again
        // from the first one.
        if (client->FirstAttribute(name, value) == 0) {
            client->Flush();
            return;
        }
        auto* row = new LDAPRow();
        row->Fetch(session);
        // The insert both tests and records the dn, so a repeat within this same fetch is dropped
        // as well as one the table held before.
        if (unique && !known.insert(client->CurrentObject()).second) {
            delete row;
        } else if (append) {
            rows.Append(row);
        } else {
            rows.Insert(row);
        }
        int result = 0;
        if (client->GetNextEntry(result, 0) == 0) {
            client->Flush();
            return;
        }
    }
}

// Sorts by one field, named after optional marks that must come in this order: sign, dollar,
// colon. For "+$name" the plus is passed, order becomes false because no minus follows, the dollar
// selects text, and the field is "name".
void LDAPTable::Sort(const char* key) {
    if (key == nullptr || key[0] == '\0' || GetRowCount() < 2)
        return;
    const char* p = key;
    bool order = true;
    if (*p == '+') {
        ++p;
        order = *p == '-';
    }
    if (*p == '-')
        ++p;
    bool text = false;
    bool dateTime = false;
    if (*p == '$') {
        text = true;
        ++p;
    }
    if (*p == ':') {
        dateTime = true;
        ++p;
    }
    // The colon wins when both marks are given, so "$:name" compares as date and time.
    const int mode = dateTime ? LDAPIndexObj::kDateTime : text ? LDAPIndexObj::kText : LDAPIndexObj::kNumber;

    OSBTree tree;
    while (OSListObj* first = rows.FirstObject()) {
        auto* row = static_cast<LDAPRow*>(first);
        // Taking the row out is what ends this loop, as FirstObject then yields the next one. The
        // row is used afterwards, so Remove must detach it without deleting it.
        rows.Remove(row);
        // A row lacking the field is still kept, sorted by the empty value that Get supplies.
        tree.Add(new LDAPIndexObj(row, row->Get(p)->value, mode, order));
    }
    for (OSBTreeObj* node = tree.First(); node != nullptr; node = tree.Next(node))
        rows.Append(static_cast<LDAPIndexObj*>(node)->row);
    // The tree deletes the index objects; the rows are the table's again.
}

// Carries on after a failure so that one bad row does not stop the rest, and returns the first
// result that is not 0. Results of 0, -2 and 5 give -2; an empty table gives 0.
template <typename Write>
int LDAPTable::EveryRow(Write write) {
    int first = 0;
    OSListIterator it(&rows);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        const int result = write(*static_cast<LDAPRow*>(o));
        if (first == 0)
            first = result;
    }
    return first;
}

// After this, the session's lastResult belongs to the last row written, while the return value
// tells of the first failure.
int LDAPTable::Modify(LDAPSession& session) {
    return EveryRow([&session](LDAPRow& row) { return row.Modify(session); });
}

int LDAPTable::Delete(LDAPSession& session) {
    return EveryRow([&session](LDAPRow& row) { return row.Delete(session); });
}

int LDAPTable::Add(LDAPSession& session) {
    return EveryRow([&session](LDAPRow& row) { return row.Add(session); });
}

void LDAPTable::Print() const {
    if (Console == nullptr)
        return;
    Console->Print("LDAPTable rows=%d", GetRowCount());
    OSListIterator it(const_cast<OSIndirectList*>(&rows));
    // Each row prints itself, which is where secret values are masked.
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        static_cast<const LDAPRow*>(o)->Print();
}
