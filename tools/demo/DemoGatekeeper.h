#pragma once
// DemoGatekeeper: the demo PBX's call server, the project's gatekeeper side
// with a call server's name ("!" before it). As the PBX does, it takes the
// user and the password from the registration's alias
// ("extension@hardware/password") and registers the station only when the
// password is the user's; a plain alias without them (the headless test
// station's) only for the extensions it is told to let in so; it keeps the
// registration under its extension alone, so that calls to the extension
// find it and the password is not held. It admits the
// calls of registered stations to the stations registered under the called
// number; each admission
// marks the extension of the station that asked busy, its disengage or
// unregistration idle again, for the busy-lamp feed. The extension of a
// registration is its alias up to the first "@" (the program registers
// "extension@hardware/password"); the rest is never logged.
//
// The program registers with the address of the machine's own interface,
// but what it sends to a call server on 127.0.0.1 leaves from 127.0.0.1; a
// request about a registration from a loopback address is therefore taken
// as coming from the registration of this machine's own address with the
// same port (and answered there), so that its keep-alives, admissions and
// disengages count.
//
// Made, run and deleted on one thread with a trigger loop; Busy() may be
// read from any thread.

#include "h323/RasServer.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

class DemoGatekeeper : public RasServer {
public:
    // passwords: by extension; open: the extensions a plain alias may
    // register.
    DemoGatekeeper(const wchar_t* id, unsigned long address, unsigned short rasPort,
                   std::map<std::string, std::string> passwords, std::set<std::string> open);

    int AllowRegistration(Registration* registration, int& reason) override;
    int UnRegistered(Registration* registration) override;
    int AllowCall(Registration* registration, int& reason, bool answerCall, unsigned int callRef,
                  const char* callId, const char* conferenceId) override;
    bool OnRRQ(RasMessage& message, SockAddr& from) override;
    bool OnURQ(RasMessage& message, SockAddr& from) override;
    bool OnARQ(RasMessage& message, SockAddr& from) override;
    bool OnDRQ(RasMessage& message, SockAddr& from) override;

    // The extensions in a call now.
    std::set<std::string> Busy();
    // Counts every change of Busy(), so that readers notice one.
    unsigned Changes();
    // The extension of a registration alias.
    static std::string Extension(const wchar_t* alias);

private:
    void Mark(const std::string& extension, bool busy);
    bool Admits(const wchar_t* alias) const;
    // from, or the RAS address of this machine's registration it stands
    // for when it is a loopback address.
    static SockAddr Sender(const SockAddr& from);

    const std::map<std::string, std::string> passwords_;
    const std::set<std::string> open_;

    std::mutex mutex_;
    std::set<std::string> busy_;
    unsigned changes_ = 0;
};
