/*
 * Keeps a directory entry as a list of fields and turns it into write requests. Fetch appends
 * fields from the session's current entry, and lookups go through Find, which gives the first
 * match. For a write, EntryName picks the target, the Attributes helper groups the fields into
 * LDAPMod records, and the request goes straight to the session's client. Stored then leaves the
 * result in the session, so lastResult follows each request that had a client.
 */
#include "ldap/LDAPRow.h"

#include "ldap/LDAPClient.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPSession.h"

#include <strings.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Tries the word at each position without regard to case; an empty text never matches.
bool Contains(const char* text, const char* word) {
    const size_t n = std::strlen(word);
    for (const char* p = text; *p != '\0'; ++p) {
        if (strncasecmp(p, word, n) == 0)
            return true;
    }
    return false;
}

// The attributes of one write-back: one record per attribute name, in the
// order the names first appear, carrying all of that name's values.
class Attributes {
public:
    // Works in two passes: the first groups the row's fields, the second copies each kept group
    // into a record. Until that copy is made, the groups only point at the row's own texts, so the
    // row must not change while this runs.
    Attributes(const LDAPRow& row, bool add) {
        OSListIterator it(const_cast<OSIndirectList*>(&row.fields));
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            const auto* field = static_cast<const LDAPField*>(o);
            if (Skipped(row, field->name, add))
                continue;
            Group& group = GroupOf(field->name);
            // A flagged value keeps its whole attribute out: a replace
            // without it would delete it from the directory.
            group.skipped = group.skipped || field->flag;
            group.values.push_back(field->value);
        }
        // LDAPMod cannot be copied or moved, so the array has to be made at its final size. The
        // extra record keeps its null name and ends the array: three groups with one skipped give
        // used = 2 and three records.
        size_t used = 0;
        for (const Group& g : groups)
            used += g.skipped ? 0 : 1;
        mods = std::make_unique<LDAPMod[]>(used + 1);
        count = 0;
        for (const Group& g : groups) {
            if (g.skipped)
                continue;
            LDAPMod& mod = mods[count++];
            // A group is created only when a value is about to be added to it, so values[0] exists
            // here.
            mod.Set(g.name, g.values[0]);
            for (size_t i = 1; i < g.values.size(); ++i)
                mod.AddValue(g.values[i]);
            // Set has just made the operation Replace, so this has to come after it.
            if (add)
                mod.operation = LDAPMod::Add;
        }
    }

    const LDAPMod* Mods() const { return mods.get(); }
    size_t Count() const { return count; }

private:
    struct Group {
        const char* name;
        std::vector<const char*> values;
        bool skipped = false;
    };

    // Decides which fields stay out of a request. The object class is sent with an add but not
    // with a modify; dn, cn, GUID and names beginning with an underscore are left out of both.
    static bool Skipped(const LDAPRow& row, const char* name, bool add) {
        if (!add && SameName(name, "objectclass"))
            return true;
        if (SameName(name, "dn") || SameName(name, "cn") || SameName(name, "GUID") || name[0] == '_')
            return true;
        // A field with the same name behind an underscore holds the plain one back: a row with
        // both "_mail" and "mail" sends neither.
        return row.Has((std::string("_") + name).c_str());
    }

    // Finds or creates the group for a name, ignoring case, so "Mail" and "mail" share one. The
    // reference holds only until the next call, since push_back may move the groups.
    Group& GroupOf(const char* name) {
        for (Group& g : groups) {
            if (SameName(g.name, name))
                return g;
        }
        groups.push_back(Group{name, {}, false});
        return groups.back();
    }

    std::vector<Group> groups;
    std::unique_ptr<LDAPMod[]> mods;
    size_t count = 0;
};

int Stored(LDAPSession& session, int result) {
    session.lastResult = result;
    return result;
}

}  // namespace

// ---- The row ---------------------------------------------------------------------------

LDAPRow::LDAPRow() : fields(1) {}

LDAPRow::LDAPRow(const LDAPRow& other) : OSListObj(other), fields(1) { Append(other); }

LDAPRow::~LDAPRow() = default;

LDAPRow& LDAPRow::operator=(const LDAPRow& other) {
    // Without this test, Flush would empty the source before it is copied.
    if (&other == this)
        return *this;
    Flush();
    Append(other);
    return *this;
}

void LDAPRow::Append(const LDAPRow& other) {
    OSListIterator it(const_cast<OSIndirectList*>(&other.fields));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        fields.Append(new LDAPField(*static_cast<const LDAPField*>(o)));
}

void LDAPRow::Flush() { fields.Flush(); }

// Allocated once and never deleted, so pointers handed out by Get stay valid during exit.
const LDAPField& LDAPRow::EmptyField() {
    static const LDAPField* empty = new LDAPField("", "");
    return *empty;
}

// The lookup behind Get, Has, Field and EntryName. With several fields of one name only the first
// is seen; later values of the attribute are reached by walking fields.
LDAPField* LDAPRow::Find(const char* name) const {
    if (name == nullptr)
        return nullptr;
    OSListIterator it(const_cast<OSIndirectList*>(&fields));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* field = static_cast<LDAPField*>(o);
        if (SameName(field->name, name))
            return field;
    }
    return nullptr;
}

const LDAPField* LDAPRow::Get(const char* name) const {
    const LDAPField* field = Find(name);
    return field != nullptr ? field : &EmptyField();
}

bool LDAPRow::Has(const char* name) const { return Find(name) != nullptr; }

// Changes only the first field of that name, leaving further values of the attribute as they are.
LDAPField& LDAPRow::Field(const char* name, const char* format, ...) {
    LDAPField* field = Find(name);
    if (field == nullptr) {
        field = new LDAPField(name, "");
        fields.Append(field);
    }
    va_list args;
    va_start(args, format);
    field->value.vFormat(format, args);
    va_end(args);
    return *field;
}

int LDAPRow::Fetch(LDAPSession& session) {
    // Asks the client directly, because the session's CurrentObject turns a missing entry into an
    // empty text and the null test below would not catch it.
    const char* entry = session.client != nullptr ? session.client->CurrentObject() : nullptr;
    if (entry == nullptr)
        return session.lastResult;
    fields.Append(new LDAPField("dn", entry));
    char* name = nullptr;
    char* value = nullptr;
    // Any result other than 1 ends the loop. These calls do not touch lastResult, so what is
    // returned still dates from the bind or the last write.
    for (int more = session.FirstAttribute(name, value); more == 1; more = session.NextAttribute(name, value))
        fields.Append(new LDAPField(name, value));
    return session.lastResult;
}

// Renames every field of the old name, so all values of an attribute stay together.
void LDAPRow::Rename(const char* oldName, const char* newName) {
    OSListIterator it(&fields);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* field = static_cast<LDAPField*>(o);
        if (SameName(field->name, oldName))
            field->name = newName;
    }
}

// ---- Writing back ------------------------------------------------------------------------

UString LDAPRow::EscapeDNValue(const char* value) {
    UString out;
    if (value == nullptr)
        return out;
    const size_t n = std::strlen(value);
    for (size_t i = 0; i < n; ++i) {
        const char c = value[i];
        // The loop stops before the terminator, which matters because strchr would find a null
        // character in any text.
        const bool special = std::strchr("\"+,;<>\\", c) != nullptr;
        const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == n && c == ' ');
        if (special || edge)
            out += '\\';
        out += c;
    }
    return out;
}

// The GUID is an attribute value and must be escaped to form a name; dn is already a complete
// name, and escaping it would break its separators.
UString LDAPRow::EntryName(bool fromGUID) const {
    if (fromGUID) {
        if (const LDAPField* guid = Find("GUID"))
            return UString("GUID=") + EscapeDNValue(guid->value);
    }
    if (const LDAPField* dn = Find("dn"))
        return dn->value;
    return UString();
}

// Without a client the code is returned but lastResult stays unchanged; the other write methods do
// the same.
int LDAPRow::Modify(LDAPSession& session) {
    if (session.client == nullptr)
        return kNoClient;
    const UString dn = EntryName(true);
    if (dn.IsEmpty())
        return Stored(session, kNotWritten);
    Attributes attributes(*this, false);
    // Nothing to change counts as success, whereas Add reports kNotWritten when it has no
    // attribute to send.
    if (attributes.Count() == 0)
        return Stored(session, 0);
    return Stored(session, session.client->Modify(dn, attributes.Mods()));
}

int LDAPRow::Add(LDAPSession& session) {
    if (session.client == nullptr)
        return kNoClient;
    // The row's GUID is ignored here, as a new entry is created under its full dn.
    const UString dn = EntryName(false);
    Attributes attributes(*this, true);
    if (dn.IsEmpty() || attributes.Count() == 0)
        return Stored(session, kNotWritten);
    return Stored(session, session.client->Add(dn, attributes.Mods()));
}

int LDAPRow::Delete(LDAPSession& session) {
    if (session.client == nullptr)
        return kNoClient;
    const UString dn = EntryName(true);
    if (dn.IsEmpty())
        return Stored(session, kNotWritten);
    return Stored(session, session.client->Delete(dn));
}

// Attributes leaves cn out of modify requests, so a changed cn is sent from here, as a new RDN.
int LDAPRow::ModifyCN(LDAPSession& session) {
    if (session.client == nullptr)
        return kNoClient;
    const UString dn = EntryName(true);
    if (dn.IsEmpty())
        return Stored(session, kNotWritten);
    const UString rdn = UString("cn=") + EscapeDNValue(Get("cn")->value);
    return Stored(session, session.client->ModRDN(dn, rdn));
}

// ---- Logging ---------------------------------------------------------------------------------

bool LDAPRow::IsSecret(const char* name) {
    // Matches anywhere in the name, so more is masked than strictly needed: "zipCode" and
    // "shipping" both count as secret.
    return name != nullptr && (Contains(name, "password") || Contains(name, "pin") || Contains(name, "code"));
}

void LDAPRow::Print() const {
    if (Console == nullptr)
        return;
    Console->Print("LDAPRow attributes=%d", FieldCount());
    OSListIterator it(const_cast<OSIndirectList*>(&fields));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        const auto* field = static_cast<const LDAPField*>(o);
        if (!IsSecret(field->name)) {
            Console->Print("    name=%s\tvalue=%s", static_cast<char*>(field->name), static_cast<char*>(field->value));
            continue;
        }
        // One asterisk per character: UTF-8 continuation bytes count with
        // the character they belong to.
        std::string masked;
        // For a two-byte character such as 0xC3 0xA9, the second byte masked with 0xC0 gives 0x80
        // and adds no asterisk.
        for (const char* p = field->value; *p != '\0'; ++p) {
            if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80)
                masked += '*';
        }
        Console->Print("    name=%s\tvalue=%s", static_cast<char*>(field->name), masked.c_str());
    }
}
