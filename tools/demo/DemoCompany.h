#pragma once
// DemoCompany: the demo company's directory, read from an LDIF file in the
// PBX's layout. Every "@PASSWORD:NAME@" in it is replaced by a password made
// afresh at each start; NAME is the plain name the PBX's clients bind with,
// and the entry that holds the marker is the one that name binds as. The
// passwords go to files only the user may read (password-NAME in the
// folder), the bind names to "binds", as the program's -ldapbinds reads
// them. The users (entries of class User with a number) are the busy-lamp
// feed's items.
//
// Made and read on the demo PBX's main thread.

#include <map>
#include <string>
#include <vector>

class DemoCompany {
public:
    struct User {
        std::string guid;
        std::string name;
        std::string number;
    };

    // False with why when the file cannot be read or a marker is malformed.
    bool Load(const std::string& path, std::string* why);
    // Writes the password files and the bind names into folder.
    bool WriteFiles(const std::string& folder, std::string* why) const;

    // The LDIF with the passwords in place.
    const std::string& Ldif() const { return ldif_; }
    const std::vector<User>& Users() const { return users_; }
    const std::map<std::string, std::string>& BindNames() const { return binds_; }
    // The passwords made, by bind name.
    const std::map<std::string, std::string>& Passwords() const { return passwords_; }

private:
    // Replaces the markers of one entry (its lines) and notes what it holds.
    bool TakeEntry(std::vector<std::string>& lines, std::string* why);

    std::string ldif_;
    std::vector<User> users_;
    std::map<std::string, std::string> binds_;
    std::map<std::string, std::string> passwords_;
};
