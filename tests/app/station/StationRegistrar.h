#pragma once
// The registration policy of a station that serves SIP phones as their
// registrar (--registrar-account USER:PASSWORD): a phone of one of the
// accounts is challenged until it proves its password, then accepted ("EVENT
// sip registered USER"); any other is refused. The password goes to the
// stack only as the record's password, never into a log line.
//
// Made by the station's main before the call-control thread starts; its
// policy runs on that thread.

#include <map>
#include <string>

class Registration;
class SIP;

class StationRegistrar {
public:
    void Add(const std::string& user, const std::string& password) { accounts_[user] = password; }
    bool Empty() const { return accounts_.empty(); }
    // Makes this the stack's registration policy.
    void Install(SIP* sip);
    int Decide(Registration* record);

private:
    std::map<std::string, std::string> accounts_;
};
