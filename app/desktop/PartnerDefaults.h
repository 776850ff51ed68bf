#pragma once
// The user's partner, hot-desk, proxy and mobility settings as the phone
// application's start-up fields: applied by the window once, before the
// phone application starts and before its command line is read (so an
// option overrides them), and only when the program was started with fewer
// than three arguments, its own name included. Interface thread, before
// CPhoneApp::Init starts any other thread.

#include "common/UString.h"

#include <functional>
#include <string>

class CPhoneApp;
class UserDefaults;

namespace PartnerDefaults {

// The result of looking a host name up: the first IPv4 address in dotted
// form, the host's official name, the address type and length.
struct Lookup {
    std::string dotted;
    std::string officialName;
    int type = 0;
    int length = 0;
};
// Looks a host name up; false when it cannot be resolved.
using Resolver = std::function<bool(const std::string& name, Lookup* found)>;
// The system's resolver (getaddrinfo, IPv4 addresses).
bool ResolveHost(const std::string& name, Lookup* found);

// Whether the partner defaults apply to a program started with argc
// arguments.
inline bool Apply(int argc) { return argc < 3; }

// A host setting as the phone application keeps it: a text that begins with
// a letter is looked up and replaced by its address, with a line on standard
// output; a name that cannot be resolved stays the name.
UString HostSetting(const std::string& value, const Resolver& resolve);

// Applies the settings to the phone application. secret reads one of the
// secrets ("Partner LoginCode", "HotDeskCode") from the credential store.
void ApplyTo(CPhoneApp& app, UserDefaults& defaults, const std::function<std::string(const char*)>& secret,
             const Resolver& resolve = ResolveHost);

}  // namespace PartnerDefaults
