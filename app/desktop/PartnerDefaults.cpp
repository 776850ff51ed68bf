/*
 * Turns stored settings into the phone application's start-up fields. ApplyTo reads each setting,
 * sends the two host names through HostSetting to become addresses, and then chooses between a
 * direct connection, with a list of servers to try, and an indirect one. Mobility comes last,
 * because it clears fields that the earlier steps fill and copy.
 */
#include "app/desktop/PartnerDefaults.h"

#include "app/desktop/SecretStore.h"
#include "app/desktop/UserDefaults.h"
#include "app/phone/CPhoneApp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>

namespace PartnerDefaults {

namespace {

constexpr unsigned short kGatekeeperPort = 1719;

}  // namespace

// Fills found only on success; on failure it is left untouched. Of several addresses the first is
// taken.
bool ResolveHost(const std::string& name, Lookup* found) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
        return false;
    const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
    // The text and the official name are copied before freeaddrinfo releases the memory they come
    // from.
    found->dotted = dotted;
    found->officialName = result->ai_canonname != nullptr ? result->ai_canonname : name;
    found->type = AF_INET;
    found->length = 4;
    freeaddrinfo(result);
    return true;
}

UString HostSetting(const std::string& value, const Resolver& resolve) {
    if (value.empty() || !std::isalpha(static_cast<unsigned char>(value[0])))
        return UString(value.c_str());
    Lookup found;
    if (!resolve(value, &found)) {
        std::printf("Partner IP Address FAILED lookup name=%s\n", value.c_str());
        return UString(value.c_str());
    }
    in_addr address{};
    inet_pton(AF_INET, found.dotted.c_str(), &address);
    // The address is in network byte order, so bytes[0] is the first number of the dotted form on
    // any machine.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::printf("Partner IP Address lookup name=%s type=%d len=%d\n ip=%d.%d.%d.%d\n", found.officialName.c_str(),
                found.type, found.length, bytes[0], bytes[1], bytes[2], bytes[3]);
    return UString(found.dotted.c_str());
}

void ApplyTo(CPhoneApp& app, UserDefaults& defaults, const std::function<std::string(const char*)>& secret,
             const Resolver& resolve) {
    app.partner_host = HostSetting(defaults.String("Partner IPAddress"), resolve);
    app.alt_host = HostSetting(defaults.String("Alt IPAddress"), resolve);
    app.partner_code = secret(SecretStore::kPartnerLoginCode).c_str();
    const int port = defaults.Integer("Partner Port");
    // Zero stands for no usable port: 70000 or -1 gives 0, which selects the direct branch below.
    app.partner_port = port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : 0;
    app.blf_tcp = defaults.Flag("Partner RemoteBlf");
    app.dedicated_mode = defaults.Flag("DedicatedMode");
    app.hotdesk_user = defaults.String("HotDeskUser").c_str();
    app.hotdesk_code = secret(SecretStore::kHotDeskCode).c_str();

    app.proxy_server = defaults.String("ProxyServer").c_str();
    // A leading exclamation mark redirects the setting: !host puts host in whoami_server and
    // empties the proxy, so the code goes on as if no proxy were set.
    if (app.proxy_server[0] == '!') {
        app.whoami_server = app.proxy_server.Mid(1);
        app.proxy_server = "";
    }
    if (app.proxy_server.IsEmpty()) {
        app.gk_host = app.partner_host;
        // Without a partner port the servers are listed with the partner before the alternative,
        // and empty hosts are left out. With a port, no server is added and the partner is marked
        // as indirect.
        if (app.partner_port == 0) {
            app.gk_port = kGatekeeperPort;
            if (!app.partner_host.IsEmpty())
                app.servers.emplace_back(static_cast<const char*>(app.partner_host), kGatekeeperPort);
            if (!app.alt_host.IsEmpty())
                app.servers.emplace_back(static_cast<const char*>(app.alt_host), kGatekeeperPort);
        } else {
            IndirectPartner = true;
        }
    } else {
        app.gk_host = app.proxy_server;
        IndirectPartner = true;
    }

    // Copied before the mobility block, which empties the hot-desk fields; afterwards the user and
    // code would be lost here.
    app.cmd_user = app.hotdesk_user;
    app.cmd_password = app.hotdesk_code;
    if (defaults.Flag("mobility")) {
        global_audioPartner = true;
        global_securePartner = true;
        app.audio_partner = true;
        app.hotdesk_user = "";
        app.hotdesk_code = "";
    }
}

}  // namespace PartnerDefaults
