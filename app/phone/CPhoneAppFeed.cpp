// What the busy-lamp feed asks of the phone application, on the
// call-control thread that runs the feed. The login's texts are written on
// the interface thread before it enters the logged-in state, which is
// atomic: the feed reads them only while the station is logged in.

#include "app/phone/BlfFeed.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPSettings.h"

namespace {

const char* Text(const UString& s) { return static_cast<const char*>(const_cast<UString&>(s)); }

}  // namespace

BlfFeed::Station CPhoneApp::FeedStation() {
    BlfFeed::Station station;
    station.loggedIn = [this] { return login_state.load() == LgLoggedIn; };
    // The directory server, else the configured call server, else the one
    // the station is registered with.
    station.address = [this]() -> std::string {
        const std::string directory = LDAPSettings::DefaultServer();
        if (!directory.empty())
            return directory;
        if (!gk_host.IsEmpty())
            return Text(gk_host);
        return login_state.load() == LgLoggedIn ? Text(server_address) : "";
    };
    station.serverId = [this]() -> std::string {
        return login_state.load() == LgLoggedIn ? Text(gk_id_text) : "";
    };
    station.report = [this](BlfItem* item) { PostUpdateBlf(item); };
    return station;
}
