/*
 * Screens what reaches the RasServer base class and keeps the set of extensions in a call. Each
 * overridden On handler first passes the sender address through Sender(), then hands the request
 * on. AllowRegistration() checks a new registration's alias with Admits() and cuts it down to the
 * extension before the base class decides. AllowCall(), UnRegistered() and OnDRQ() report to
 * Mark(), which changes busy_ and changes_ under mutex_ for readers on other threads.
 */
#include "tools/demo/DemoGatekeeper.h"

#include "h323/Registration.h"
#include "h323/tables/H225_module.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>

namespace {

// Compares the whole of both texts, whatever the first difference.
bool SameSecret(const std::string& a, const std::string& b) {
    // The loop stops at the shorter text, so a difference in length is recorded beforehand: "ab"
    // against "abc" finds no differing byte but still ends with 1.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

}  // namespace

// Both tables are const once moved in, so Admits() reads them without mutex_.
DemoGatekeeper::DemoGatekeeper(const wchar_t* id, unsigned long address, unsigned short rasPort,
                               std::map<std::string, std::string> passwords, std::set<std::string> open)
    : RasServer(id, address, rasPort, 1720), passwords_(std::move(passwords)), open_(std::move(open)) {}

bool DemoGatekeeper::Admits(const wchar_t* alias) const {
    const std::wstring text = alias != nullptr ? alias : L"";
    const std::string extension = Extension(alias);
    const size_t at = text.find(L'@');
    if (at == std::wstring::npos)
        return open_.count(extension) != 0;
    // The search starts at the "@", and what follows the first "/" there is the password, further
    // slashes included: "201@hw/a/b" gives "a/b".
    const size_t slash = text.find(L'/', at);
    const auto known = passwords_.find(extension);
    // An alias with "@" never falls back on open_: "201@hw" is refused even when 201 is open.
    if (slash == std::wstring::npos || known == passwords_.end())
        return false;
    std::string given;
    for (size_t i = slash + 1; i < text.size(); ++i)
        given += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    const bool same = SameSecret(given, known->second);
    std::fill(given.begin(), given.end(), '\0');
    return same;
}

std::string DemoGatekeeper::Extension(const wchar_t* alias) {
    std::string extension;
    // A null alias gives an empty text. Characters outside printable ASCII become "?", so an alias
    // with a line break still logs as one line.
    for (const wchar_t* p = alias; p != nullptr && *p != 0 && *p != L'@'; ++p)
        extension += *p >= 0x20 && *p < 0x7F ? static_cast<char>(*p) : '?';
    return extension;
}

int DemoGatekeeper::AllowRegistration(Registration* registration, int& reason) {
    // A keep-alive comes from a registration admitted before.
    if (registration->IsRegistered())
        return RasServer::AllowRegistration(registration, reason);
    const bool admitted = Admits(registration->GetAlias());
    std::printf("demo-pbx: %s %s\n", Extension(registration->GetAlias()).c_str(),
                admitted ? "registers" : "refused: not its password");
    std::fflush(stdout);
    if (!admitted) {
        reason = H225::RegistrationRejectReason::securityDenial;
        return 0;
    }
    // Calls to the extension find the station by it, and the password
    // is not kept.
    const std::string extension = Extension(registration->GetAlias());
    // Overwritten before the assignment, because a shorter text may reuse the same buffer and
    // leave the old tail in memory.
    std::fill(registration->alias.begin(), registration->alias.end(), L'\0');
    registration->alias.assign(extension.begin(), extension.end());
    return RasServer::AllowRegistration(registration, reason);
}

int DemoGatekeeper::UnRegistered(Registration* registration) {
    Mark(Extension(registration->GetAlias()), false);
    return RasServer::UnRegistered(registration);
}

int DemoGatekeeper::AllowCall(Registration* registration, int& reason, bool answerCall, unsigned int callRef,
                              const char* callId, const char* conferenceId) {
    // The base class decides first, so a refused call leaves the lamp as it was.
    const int allowed = RasServer::AllowCall(registration, reason, answerCall, callRef, callId, conferenceId);
    if (allowed == 1 && registration != nullptr)
        Mark(Extension(registration->GetAlias()), true);
    return allowed;
}

SockAddr DemoGatekeeper::Sender(const SockAddr& from) {
    if ((from.Address() >> 24) != 127)
        return from;
    std::set<unsigned long> own;
    ifaddrs* all = nullptr;
    // If the interfaces cannot be listed, own stays empty, nothing matches and from is returned
    // unchanged.
    if (getifaddrs(&all) == 0) {
        for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next)
            if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
                own.insert(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        freeifaddrs(all);
    }
    for (Registration* registration : Registration::List()) {
        const SockAddr& ras = registration->rasAddress;
        if (ras.Port() == from.Port() && ras.Address() != from.Address() &&
            own.count(static_cast<unsigned long>(ras.Address())) != 0)
            return ras;
    }
    return from;
}

bool DemoGatekeeper::OnRRQ(RasMessage& message, SockAddr& from) {
    SockAddr sender = Sender(from);
    return RasServer::OnRRQ(message, sender);
}

bool DemoGatekeeper::OnURQ(RasMessage& message, SockAddr& from) {
    SockAddr sender = Sender(from);
    return RasServer::OnURQ(message, sender);
}

bool DemoGatekeeper::OnARQ(RasMessage& message, SockAddr& from) {
    SockAddr sender = Sender(from);
    return RasServer::OnARQ(message, sender);
}

bool DemoGatekeeper::OnDRQ(RasMessage& message, SockAddr& from) {
    SockAddr sender = Sender(from);
    for (Registration* registration : Registration::List())
        if (registration->rasAddress.Address() == sender.Address() &&
            registration->rasAddress.Port() == sender.Port())
            Mark(Extension(registration->GetAlias()), false);
    return RasServer::OnDRQ(message, sender);
}

void DemoGatekeeper::Mark(const std::string& extension, bool busy) {
    if (extension.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // insert and erase tell whether the set really changed, so a repeated busy or idle is neither
    // counted nor logged.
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

// The feed's callback reads this before Busy(). A change between the two calls pairs the newer set
// with the older count, so a later read still sees the count move; the other order could hide it.
unsigned DemoGatekeeper::Changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}
