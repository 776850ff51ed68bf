/*
 * Wraps an LDAP session in the few operations the settings panels need. Replace and AddEntry both
 * turn name and value pairs into modification records through Write and differ in how they treat
 * empty texts; Rdn, Filter and Parent build the names and filters that callers pass to the others.
 * The write functions return the session's result code unchanged.
 */
#include "app/desktop/UserDirectory.h"

#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"

#include <functional>

namespace UserDirectory {

namespace {

// Null becomes the empty text, because building a std::string from a null pointer is undefined.
const char* Text(const UString& text) {
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

// The records of one request, ended by a record without name.
int Write(const Values& values, int operation, const std::function<int(const LDAPMod*)>& send) {
    // One record more than there are values; the spare stays unset and ends the list. The records
    // live only until send returns.
    std::vector<LDAPMod> mods(values.size() + 1);
    for (size_t i = 0; i < values.size(); ++i) {
        mods[i].Set(values[i].first.c_str(), values[i].second.c_str());
        mods[i].operation = operation;
        // An empty text is no value: replacing with none removes the
        // attribute, which is how the directory holds an empty one.
        if (values[i].second.empty())
            mods[i].values = nullptr;
    }
    return send(mods.data());
}

}  // namespace

std::unique_ptr<LDAPSession> Open(CPhoneApp& app) {
    if (app.ldap_server.IsEmpty()) {
        os_print("NO LDAP SESSION!!!");
        return nullptr;
    }
    return std::make_unique<LDAPSession>(nullptr, Text(app.ldap_server), app.BindName(Text(app.ldap_user)).c_str(),
                                         Text(app.ldap_password));
}

bool Read(LDAPSession& session, const std::string& base, int scope, const std::string& filter, int most,
          LDAPTable& rows) {
    if (session.Search(base.c_str(), scope, filter.c_str(), nullptr, 0, most, 0, 0) != 0)
        return false;
    // rows may already hold entries of an earlier search, so only growth counts as a find.
    const int before = rows.GetRowCount();
    rows.Fetch(session, true, false);
    return rows.GetRowCount() > before;
}

int Replace(LDAPSession& session, const std::string& dn, const Values& values) {
    return Write(values, LDAPMod::Replace, [&](const LDAPMod* mods) { return session.Modify(dn.c_str(), mods); });
}

int AddEntry(LDAPSession& session, const std::string& dn, const Values& values) {
    // An add carries no empty values: an attribute without one is left out.
    Values present;
    for (const auto& value : values)
        if (!value.second.empty())
            present.push_back(value);
    return Write(present, LDAPMod::Add, [&](const LDAPMod* mods) { return session.Add(dn.c_str(), mods); });
}

int Remove(LDAPSession& session, const std::string& dn) { return session.Delete(dn.c_str()); }

int Rename(LDAPSession& session, const std::string& dn, const std::string& newRdn) {
    return session.ModRDN(dn.c_str(), newRdn.c_str());
}

std::string Rdn(const std::string& name, const std::string& value) {
    return name + "=" + Text(LDAPRow::EscapeDNValue(value.c_str()));
}

// Escaping keeps characters such as "*" or ")" in the value from being read as filter syntax.
std::string Filter(const std::string& name, const std::string& value) {
    UString escaped;
    escaped.SlashHex(value.c_str());
    return "(" + name + "=" + Text(escaped) + ")";
}

std::string Parent(const std::string& dn) {
    for (size_t i = 0; i < dn.size(); ++i) {
        // Skips the character after a backslash, so "cn=a\,b,GUID=7" gives "GUID=7" and not
        // "b,GUID=7".
        if (dn[i] == '\\')
            ++i;
        else if (dn[i] == ',')
            return dn.substr(i + 1);
    }
    return std::string();
}

}  // namespace UserDirectory
