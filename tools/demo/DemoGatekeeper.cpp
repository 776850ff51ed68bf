#include "tools/demo/DemoGatekeeper.h"

#include "h323/Registration.h"

#include <cstdio>

DemoGatekeeper::DemoGatekeeper(const wchar_t* id, unsigned long address, unsigned short rasPort)
    : RasServer(id, address, rasPort, 1720) {}

std::string DemoGatekeeper::Extension(const wchar_t* alias) {
    std::string extension;
    for (const wchar_t* p = alias; p != nullptr && *p != 0 && *p != L'@'; ++p)
        extension += *p >= 0x20 && *p < 0x7F ? static_cast<char>(*p) : '?';
    return extension;
}

int DemoGatekeeper::AllowRegistration(Registration* registration, int& reason) {
    std::printf("demo-pbx: %s registers\n", Extension(registration->GetAlias()).c_str());
    std::fflush(stdout);
    return RasServer::AllowRegistration(registration, reason);
}

int DemoGatekeeper::UnRegistered(Registration* registration) {
    Mark(Extension(registration->GetAlias()), false);
    return RasServer::UnRegistered(registration);
}

int DemoGatekeeper::AllowCall(Registration* registration, int& reason, bool answerCall, unsigned int callRef,
                              const char* callId, const char* conferenceId) {
    const int allowed = RasServer::AllowCall(registration, reason, answerCall, callRef, callId, conferenceId);
    if (allowed == 1 && registration != nullptr)
        Mark(Extension(registration->GetAlias()), true);
    return allowed;
}

bool DemoGatekeeper::OnDRQ(RasMessage& message, SockAddr& from) {
    for (Registration* registration : Registration::List())
        if (registration->rasAddress.Address() == from.Address() && registration->rasAddress.Port() == from.Port())
            Mark(Extension(registration->GetAlias()), false);
    return RasServer::OnDRQ(message, from);
}

void DemoGatekeeper::Mark(const std::string& extension, bool busy) {
    if (extension.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool changed = busy ? busy_.insert(extension).second : busy_.erase(extension) > 0;
    if (!changed)
        return;
    ++changes_;
    std::printf("demo-pbx: %s %s\n", extension.c_str(), busy ? "busy" : "idle");
    std::fflush(stdout);
}

std::set<std::string> DemoGatekeeper::Busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

unsigned DemoGatekeeper::Changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}
