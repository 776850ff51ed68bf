// What the busy-lamp feed asks of the phone application, on the
// call-control thread that runs the feed. The login writes the server's
// address and identifier on the interface thread under PALock
// (SetServerAddress, SetServerIdText), and a partner's login writes the
// address on the call-control thread under it too; the feed and the login
// take copies of them under the same lock (ServerAddress), the feed only
// while the station is logged in.

#include "app/call/PALock.h"
#include "app/phone/BlfFeed.h"
#include "app/phone/CPhoneApp.h"
#include "ldap/LDAPSettings.h"

namespace {

std::string Copy(const UString& s) {
    const char* text = static_cast<const char*>(const_cast<UString&>(s));
    return text != nullptr ? text : "";
}

}  // namespace

void CPhoneApp::SetServerAddress(const char* address) {
    PALock lock("CPhoneApp::SetServerAddress");
    server_address = address;
}

UString CPhoneApp::ServerAddress() {
    PALock lock("CPhoneApp::ServerAddress");
    return server_address;
}

void CPhoneApp::SetServerIdText(const wchar_t* id) {
    PALock lock("CPhoneApp::SetServerIdText");
    gk_id_text = id;
}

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
            return Copy(gk_host);
        if (login_state.load() != LgLoggedIn)
            return "";
        PALock lock("BlfFeed::address");
        return Copy(server_address);
    };
    station.serverId = [this]() -> std::string {
        if (login_state.load() != LgLoggedIn)
            return "";
        PALock lock("BlfFeed::serverId");
        return Copy(gk_id_text);
    };
    station.report = [this](BlfItem* item) { PostUpdateBlf(item); };
    return station;
}
