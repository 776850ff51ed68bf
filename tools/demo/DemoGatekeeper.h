#pragma once
// DemoGatekeeper: the demo PBX's call server, the project's gatekeeper side
// with a call server's name ("!" before it). It registers every station
// that asks (it listens on the loopback interface only) and admits their
// calls to the stations registered under the called number; each admission
// marks the extension of the station that asked busy, its disengage or
// unregistration idle again, for the busy-lamp feed. The extension of a
// registration is its alias up to the first "@" (the program registers
// "extension@hardware/password"); the rest is never logged.
//
// Made, run and deleted on one thread with a trigger loop; Busy() may be
// read from any thread.

#include "h323/RasServer.h"

#include <mutex>
#include <set>
#include <string>

class DemoGatekeeper : public RasServer {
public:
    DemoGatekeeper(const wchar_t* id, unsigned long address, unsigned short rasPort);

    int AllowRegistration(Registration* registration, int& reason) override;
    int UnRegistered(Registration* registration) override;
    int AllowCall(Registration* registration, int& reason, bool answerCall, unsigned int callRef,
                  const char* callId, const char* conferenceId) override;
    bool OnDRQ(RasMessage& message, SockAddr& from) override;

    // The extensions in a call now.
    std::set<std::string> Busy();
    // Counts every change of Busy(), so that readers notice one.
    unsigned Changes();
    // The extension of a registration alias.
    static std::string Extension(const wchar_t* alias);

private:
    void Mark(const std::string& extension, bool busy);

    std::mutex mutex_;
    std::set<std::string> busy_;
    unsigned changes_ = 0;
};
