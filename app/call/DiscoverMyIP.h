#pragma once
// The public-address query: asks the public-address server, over UDP, for
// the station's address as the server sees it, and keeps it as the phone
// application's public address. Runs on the interface thread and blocks it
// for at most kWhoamiWaitMs.

// The server's port; a setting.
extern unsigned short whoami_port;
constexpr int kWhoamiWaitMs = 2000;

// Asks only when the public-address server is set, no local address is
// forced on the socket layer and no public address is known yet. Only an
// answer from the server asked, holding a dotted IPv4 address, is taken;
// anything else is logged and dropped, and no answer changes nothing.
void DiscoverMyIP();
