#include "app/call/DiscoverMyIP.h"

#include "app/call/PhoneAppServices.h"
#include "common/DottedIPv4.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/AsyncSocket.h"
#include "network/Socket.h"

#include <string>

unsigned short whoami_port = 4003;

namespace {

// Answers read before giving up, whatever the server sends.
constexpr int kMostAnswers = 8;

// The answer's text without the line end or padding a server may add; a
// dotted IPv4 address, or empty.
std::string AddressIn(const OSBuf& answer) {
    std::string text(reinterpret_cast<const char*>(answer.data), answer.length);
    while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    uint32_t address = 0;
    return ReadDottedIPv4(text, &address) ? text : std::string();
}

}  // namespace

void DiscoverMyIP() {
    PhoneAppServices* app = theApp;
    if (app == nullptr || app->whoami_server.IsEmpty() || AsyncSocket::local_ipaddr.load() != 0 ||
        !app->publicAddress.IsEmpty())
        return;
    Socket socket(Socket::UDP, app->whoami_server, whoami_port);
    if (socket.descriptor < 0)
        return;
    // Connected, the socket takes datagrams from the server's address and
    // port only: no other host can tell the station its address.
    if (socket.Connect(socket.RemoteIP_h(), whoami_port) != 0)
        return;
    if (socket.DataIndication(OSBuf::Alloc("WHOAMI")) != 0)
        return;
    const uint32_t start = os_clock();
    for (int i = 0; i < kMostAnswers; ++i) {
        const uint32_t spent = os_clock() - start;
        if (spent >= static_cast<uint32_t>(kWhoamiWaitMs))
            break;
        OSBuf* answer = socket.RecWait(kWhoamiWaitMs - static_cast<int>(spent));
        if (answer == nullptr)
            break;
        const std::string address = AddressIn(*answer);
        const int length = answer->length;
        answer->Free();
        if (address.empty()) {
            os_print("DiscoverMyIP - answer of %d bytes from %s dropped: not a dotted IPv4 address", length,
                     socket.RemoteIPText());
            continue;
        }
        os_print("*** Discovered my REAL IP ADDRESS is %s  ****", address.c_str());
        app->publicAddress = address.c_str();
        return;
    }
}
