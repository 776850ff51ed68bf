/*
 * Runs this station's link to a partner server: it connects, logs in, keeps the link alive and
 * connects again after a loss. Received blocks pass from DataIndication through TextBytes or the
 * framer to Command, which changes call records and posts events to the app. Requests go as lines
 * through SendBuffer and Queue into txQueue, which Transmit empties into the socket. The binary
 * flag governs both directions: plain lines before the server's BINARY word, typed frames after
 * it. A disconnect resets that state and arms the retry timer.
 */
#include "app/partner/POTSPartner.h"

#include "app/call/Blf.h"
#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/call/PartnerServerLink.h"
#include "app/call/PhoneAppServices.h"
#include "app/call/TranslateString.h"
#include "app/partner/LDAPRelay.h"
#include "app/partner/LDAPRelayServer.h"
#include "app/partner/PCPartnerLine.h"
#include "app/partner/POTSPartnerAudioReceiver.h"
#include "app/partner/POTSPartnerAudioSender.h"
#include "common/GUID.h"
#include "kernel/CriticalSection.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSCallback.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "ldap/LDAPSession.h"
#include "media/MediaDevice.h"
#include "network/AsyncSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const char* Text(const UString& s) { return static_cast<const char*>(s); }

// product_version without "SWMODULE: ".
const char* Version() {
    const size_t prefix = 10;
    // A text of ten characters or fewer gives an empty version instead of a pointer past its end.
    return std::strlen(product_version) > prefix ? product_version + prefix : "";
}

// A decimal field of a received line: no number reads 0, a number that
// does not fit an int is clamped.
int Decimal(const char* text) {
    // strtol stops at the first character that is no digit, so "12abc" reads 12, and it saturates
    // at the range of long, so "99999999999" ends as INT_MAX.
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

bool NonZero(const char* text) { return Decimal(text) != 0; }

void Trace(const char* format, ...) OS_PRINTF(1, 2);
void Trace(const char* format, ...) {
    // vsnprintf cuts longer text at the buffer's end. A full line of 1040 bytes with its short
    // prefix still fits.
    char text[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    os_print("PP: POTSPartner::%s", text);
}

// A GUID text of the form prefix, the GUID's text form, suffix; anything
// else is not used for a directory search.
bool GuidShaped(const char* text, const char* prefix, const char* suffix) {
    const size_t p = std::strlen(prefix), s = std::strlen(suffix), n = std::strlen(text);
    // The length is compared first, so the copy below stays inside the text and the suffix begins
    // just after the GUID. kGUIDTextSize counts the terminating zero, hence the -1.
    if (n != p + kGUIDTextSize - 1 + s || std::strncmp(text, prefix, p) != 0 ||
        std::strcmp(text + n - s, suffix) != 0)
        return false;
    char inner[kGUIDTextSize];
    std::memcpy(inner, text + p, kGUIDTextSize - 1);
    inner[kGUIDTextSize - 1] = '\0';
    unsigned char guid[kGUIDSize];
    return GUIDFromString(guid, inner);
}

// Only web pages are opened on the server's word.
bool WebAddress(const char* url) {
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

template <typename F>
void TellPartners(PhoneAppServices* app, F&& tell) {
    // The lock is held while tell runs for every link, so tell must not wait for a thread that
    // needs the same lock.
    PALock lock("cr_partner_list");
    OSListIterator it(&app->partners);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (auto* link = dynamic_cast<PartnerServerLink*>(o))
            tell(*link);
    }
}

// Whether the device's remote audio is the layer.
bool RemoteAudioIs(MediaDevice* device, OSIO* layer) {
    // The cast gives null for a layer that is unbound or bound straight to a device, and the
    // answer is then false.
    auto* port = dynamic_cast<MediaDeviceRemoteIO*>(layer->Peer());
    return device != nullptr && port != nullptr && port->device == device;
}

bool InList(OSIndirectList& list, CallRecord* record) {
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (o == static_cast<OSListObj*>(record))
            return true;
    }
    return false;
}

}  // namespace

// ---- construction ---------------------------------------------------------------

POTSPartner::POTSPartner(PhoneAppServices* app) : app(app) {
    // The triggers and timers exist before Open and DoConnect run, because a failing DoConnect
    // already arms retryTimer.
    txTrigger = new OSQTrigger(&txQueue, 1, 0, 0);
    txTrigger->SetCallback(_Transmit, reinterpret_cast<OSObj*>(this), nullptr, 0);
    retryTimer = new OSTimerTrigger(0, 1);
    retryTimer->SetCallback(_RetryTimerExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    keepAliveTimer = new OSTimerTrigger(0, 1);
    keepAliveTimer->SetCallback(_KeepAliveTimerExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    statsTimer = new OSTimerTrigger(0, 1);
    statsTimer->SetCallback(_StatsTimerExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    keepAliveTime.store(global_keepaliveTime);
    Open();
    if (global_audioPartner) {
        audioSender = std::make_unique<POTSPartnerAudioSender>(this);
        audioReceiver = std::make_unique<POTSPartnerAudioReceiver>(this);
        relayServer = std::make_unique<LDAPRelayServer>(this, 0);
        relayPort = relayServer->GetPort();
    }
    // With a hot-desk user set, the first attempt is left to RetryTimerExpired, which has to look
    // the user up with FindHotDesk before it connects.
    if (app->hotdesk_user.IsEmpty())
        DoConnect();
    else
        retryTimer->SetTimer(kHotDeskFirstMs);
    statsTimer->SetTimer(kStatsMs);
}

POTSPartner::~POTSPartner() {
    // The audio paths are unbound while sender and receiver still exist. The triggers go before
    // the queue is flushed, since txTrigger refers to txQueue, and the socket is unbound before it
    // is freed so that it no longer points at this link.
    DetachAudio();
    audioSender.reset();
    audioReceiver.reset();
    relayServer.reset();
    delete txTrigger;
    delete retryTimer;
    delete keepAliveTimer;
    delete statsTimer;
    txQueue.Flush();
    if (socket != nullptr) {
        socket->UnBind();
        AsyncSocket::Free(socket);
    }
}

void POTSPartner::Open() {
    // The socket object is made once and kept across reconnects; each Open creates a new
    // descriptor in it.
    if (socket == nullptr) {
        socket = new AsyncSocket(true);
        socket->Bind(this);
    }
    // Read on every Open, so a changed setting takes effect with the next reconnect.
    socket->tls_wanted = global_securePartner;
    if (socket->Create(SOCK_STREAM, 0, 0, false) != 0) {
        Trace("Open - no socket");
        return;
    }
    // TCP_NODELAY turns off Nagle's algorithm; otherwise short lines and audio frames could wait
    // for the acknowledgement of earlier data.
    const int on = 1;
    setsockopt(socket->descriptor.load(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void POTSPartner::DoConnect() {
    // The server must prove it is the station the settings name, through a
    // relay too.
    socket->tls_peer_name = Text(app->partner_host);
    int result;
    if (!app->relayAddress.IsEmpty()) {
        // Set before Connect, because ConnectIndication reads it to choose between the relay
        // preamble and the login.
        viaRelay.store(true);
        result = socket->Connect(Text(app->relayAddress), app->relayPort);
    } else {
        viaRelay.store(false);
        result = socket->Connect(Text(app->partner_host), app->partner_port);
    }
    if (result != 0) {
        Trace("DoConnect - no partner address");
        retryTimer->SetTimer(kRetryMs);
    }
}

// Zero and negative times become 1 second, so the timer is never armed with 0 from here. A timer
// already running keeps its interval; the new time counts from the next arming.
void POTSPartner::SetKeepAliveTime(int seconds) { keepAliveTime.store(seconds > 0 ? seconds : 1); }

// ---- the connection -------------------------------------------------------------

int POTSPartner::ConnectIndication(OSIOAddress*) {
    Trace("ConnectIndication");
    // What was given while no connection stood goes nowhere.
    Transmit();
    // Must follow the Transmit above, which frees the queued buffers just because linkOpen is
    // still false. Set earlier, it would let old requests go out ahead of the preamble or the
    // login.
    linkOpen.store(true);
    if (viaRelay.load()) {
        // The relay learns where to, and answers CONNECTED.
        unsigned char preamble[6];
        // Six raw bytes without a line end: the IPv4 address in network order, then the port with
        // its high byte first, so port 5001 becomes 0x13 0x89. partner_host has to be a dotted
        // address here, as inet_addr does not resolve names.
        const in_addr_t address = inet_addr(Text(app->partner_host));
        std::memcpy(preamble, &address, 4);
        preamble[4] = static_cast<unsigned char>(app->partner_port >> 8);
        preamble[5] = static_cast<unsigned char>(app->partner_port & 0xFF);
        Queue(kText, preamble, sizeof preamble);
        // No login yet: connected is set and LOGIN sent when the relay's CONNECTED word reaches
        // Command.
        return 0;
    }
    connected.store(true);
    // Without global_audioPartner no LOGIN goes out here; one follows when the server says NOT
    // LOGGED IN and cmd_user is set.
    if (global_audioPartner) {
        UString user, pin;
        {
            // User and PIN are copied as a pair under the lock, and Login is called after it is
            // released, since Login takes the lock itself.
            PALock lock("POTSPartner::ConnectIndication");
            if (app->allow_auto && app->login_user.IsEmpty()) {
                user = app->cmd_user;
                pin = app->cmd_password;
            } else {
                user = app->login_user;
                pin = app->login_password;
            }
        }
        Login(Text(user), Text(pin));
    }
    return 0;
}

int POTSPartner::DisconnectIndication(OSIOReason, int) {
    // KeepAliveTimerExpired calls this method too, when the server has been silent too long, so
    // the socket may still be open at this point.
    socket->Close();
    Trace("DisconnectIndication");
    linkOpen.store(false);
    // AttachAudio binds nothing outside binary mode, so there is something to undo only if the
    // flag is set. It therefore has to be tested before it is cleared below.
    if (binary.load())
        DetachAudio();
    binary.store(false);
    connected.store(false);
    // A half-received line or frame belongs to the lost connection; kept, it would be joined to
    // the first bytes of the next one.
    fill = 0;
    overlong = false;
    framer = PCPartnerFramer();
    // Counting silent intervals only makes sense on a link that stands: a
    // reconnect under way is not torn down by it.
    StopKeepAlive();
    retryTimer->SetTimer(kRetryMs);
    ClearLogin();
    // Posted after ClearLogin, so that whoever handles the event finds the login fields already
    // empty.
    app->PostRasUnregistered(nullptr);
    return 0;
}

void POTSPartner::ClearLogin() {
    PALock lock("POTSPartner::ClearLogin");
    app->user_guid = "";
    app->user_name = "";
    app->userPIN = "";
    app->server_address = "";
    app->extension = "";
}

void POTSPartner::_RetryTimerExpired(OSObj* self, void*, unsigned long) {
    reinterpret_cast<POTSPartner*>(self)->RetryTimerExpired();
}

void POTSPartner::RetryTimerExpired() {
    Trace("RetryTimerExpired");
    // Closes what is left of an earlier attempt, so that Open starts with a new descriptor, and
    // clears the flags, since such an attempt may not have ended in DisconnectIndication.
    socket->Close();
    linkOpen.store(false);
    binary.store(false);
    connected.store(false);
    Open();
    if (app->hotdesk_user.IsEmpty()) {
        DoConnect();
        return;
    }
    // The code is a secret: the trace says only that one is set.
    Trace("POTSPartner hotDeskUser=%s hotDeskCode=%s", Text(app->hotdesk_user),
          app->hotdesk_code.IsEmpty() ? "" : "****");
    UString user = app->hotdesk_user, code = app->hotdesk_code;
    // A failed lookup only arms the timer again, so the user is looked up afresh on each retry
    // until it succeeds.
    if (app->FindHotDesk(user, code))
        DoConnect();
    else
        retryTimer->SetTimer(kRetryMs);
}

void POTSPartner::StartKeepAlive() {
    keepAliveTries.store(0);
    keepAliveRunning.store(true);
    keepAliveTimer->SetTimer(static_cast<unsigned long>(keepAliveTime.load()) * 1000);
}

void POTSPartner::StopKeepAlive() {
    // The flag backs up Cancel: an expiry already on its way when Cancel runs finds it false and
    // does nothing.
    keepAliveRunning.store(false);
    keepAliveTimer->Cancel();
}

void POTSPartner::_KeepAliveTimerExpired(OSObj* self, void*, unsigned long) {
    reinterpret_cast<POTSPartner*>(self)->KeepAliveTimerExpired();
}

void POTSPartner::KeepAliveTimerExpired() {
    if (!keepAliveRunning.load())
        return;
    Trace("KeepAliveTimerExpired state=%d tries=%d", connected.load() ? 1 : 0, keepAliveTries.load());
    // Command sets the count back to 0 for each line received, so the limit is reached only by
    // that many intervals in a row without a line. Audio frames do not reset it.
    if (++keepAliveTries >= kSilentIntervals) {
        DisconnectIndication(ReasonError, 0);
        return;
    }
    // While the relay reports DISCONNECTED nothing is sent, but the intervals still count, so such
    // a link is given up in the end.
    if (connected.load())
        SendBuffer(std::string("KEEPALIVE,") + Version() + "\n");
    keepAliveTimer->SetTimer(static_cast<unsigned long>(keepAliveTime.load()) * 1000);
}

void POTSPartner::_StatsTimerExpired(OSObj* self, void*, unsigned long) {
    auto* link = reinterpret_cast<POTSPartner*>(self);
    // exchange reads and clears in one step, so a frame counted by another thread in between is
    // not lost. The counts cover one interval, whereas the two in-flight numbers are current
    // levels and are not reset.
    const uint32_t tx = link->txCount.exchange(0);
    const uint32_t txDropped = link->txDiscards.exchange(0);
    const uint32_t rx = link->rxCount.exchange(0);
    const uint32_t rxDropped = link->rxDiscards.exchange(0);
    if (tx != 0 || rx != 0)
        os_print("POTSPartner::StatsTimerExpired - Tx count %u, discards %u, buffers %d : Rx count %u, discards %u, "
                 "buffers %d",
                 tx, txDropped, link->txInFlight->load(), rx, rxDropped, link->rxInFlight->load());
    link->statsTimer->SetTimer(kStatsMs);
}

// ---- receiving ------------------------------------------------------------------

int POTSPartner::DataIndication(OSBuf* buf) {
    const unsigned char* data = buf->data;
    size_t len = static_cast<size_t>(buf->length);
    // The mode is asked again for every byte: what follows the server's
    // BINARY line in the same block is already framed.
    while (len > 0 && !binary.load()) {
        const unsigned char* end = static_cast<const unsigned char*>(std::memchr(data, '\n', len));
        // One line at a time, with its LF. In a block of "BINARY" and LF followed by a frame, the
        // first 7 bytes go to TextBytes, which sets binary, and the loop ends with data at the
        // frame's first byte.
        const size_t n = end != nullptr ? static_cast<size_t>(end - data) + 1 : len;
        TextBytes(data, n);
        data += n;
        len -= n;
    }
    if (len > 0) {
        framer.Feed(data, len, [this](int type, const unsigned char* p, size_t n) {
            ProcessFrame(static_cast<PartnerMsgType>(type), p, n);
        });
    }
    buf->Free();
    return 0;
}

void POTSPartner::ProcessFrame(PartnerMsgType type, const unsigned char* data, size_t len) {
    switch (type) {
    // A text frame need not hold a whole line: TextBytes collects characters up to an LF, across
    // frames as well as across blocks.
    case kText:
        TextBytes(data, len);
        return;
    case kAudio:
        ReceiveAudio(data, len);
        return;
    case kDirectory:
        LDAPRelay::ReceiveFromPartner(data, len, this);
        return;
    }
    // The framer has already consumed the whole payload, so skipping an unknown type does not
    // disturb the next frame.
    Trace("ProcessFrame - unknown type %d", static_cast<int>(type));
}

void POTSPartner::TextBytes(const unsigned char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c != '\n') {
            // The block keeps room for the LF.
            if (fill < kLineBlock - 1)
                block[fill++] = c;
            else
                overlong = true;
            continue;
        }
        // An overlong line is dropped whole rather than run in part, because its cut-off fields
        // would read as valid shorter ones.
        if (overlong)
            Trace("ProcessFrame - line longer than %d bytes dropped", kLineBlock);
        else
            Line(block, static_cast<size_t>(fill));
        fill = 0;
        overlong = false;
    }
}

void POTSPartner::Line(const char* text, size_t len) {
    // Lines ending in CR LF and in LF alone are read the same way.
    if (len > 0 && text[len - 1] == '\r')
        --len;
    Trace("ProcessFrame - %s", PCPartnerLine::ForTrace(text, len).c_str());
    line.Parse(text, static_cast<int>(len));
    // The handlers index argv directly, in places far beyond argc, so they rely on Parse giving a
    // readable string for a field the line lacks.
    Command(line.argc, line.argv);
}

// ---- commands -------------------------------------------------------------------

namespace {

bool Is(const char* word, const char* name) { return std::strcmp(word, name) == 0; }

}  // namespace

void POTSPartner::Command(int argc, char** argv) {
    // Any line shows that the server is alive, even an empty or unknown one. For KEEPALIVEOK this
    // is the whole effect.
    keepAliveTries.store(0);
    if (argc < 1)
        return;
    const char* word = argv[0];
    if (Is(word, "CONNECTED")) {
        // Through a relay the login carries neither user nor PIN. If the server then answers NOT
        // LOGGED IN, NotLoggedIn logs in with cmd_user.
        connected.store(true);
        Login("", "");
    } else if (Is(word, "DISCONNECTED")) {
        connected.store(false);
    } else if (Is(word, "notAuthenticated")) {
        UString text(TranslateString("Unable to connect"));
        text += "\n";
        text += TranslateString("NOT AUTHENTICATED");
        app->PostDisplayMessage(20001, text);
    } else if (Is(word, "LOGGED IN AS")) {
        LoggedInAs(argc, argv);
    } else if (Is(word, "NOT LOGGED IN")) {
        NotLoggedIn();
    } else if (Is(word, "HOOKSTATE")) {
        const bool offHook = NonZero(argv[3]);
        app->hookState.store(offHook);
        app->speakerState.store(offHook);
        if (!offHook && app->page_displayed != 1 && app->current_call == nullptr)
            app->PostPhoneIdle();
    } else if (Is(word, "outWRAPUPDONE")) {
        Trace("Command outWRAPUPDONE,%s,%s", argv[1], argv[2]);
        app->PostRxWrapUpDone(Decimal(argv[1]), Decimal(argv[2]));
    } else if (Is(word, "ACCOUNT CODING")) {
        app->PostRequireAccountCoding(true);
    } else if (Is(word, "PHONE RECORD CHANGED")) {
        app->PostUpdatePhone();
    } else if (Is(word, "USER RECORD CHANGED")) {
        app->PostUpdateUser();
    } else if (Is(word, "FORCED WEB PAGE")) {
        ForcedWebPage(argv);
    } else if (Is(word, "BINARY")) {
        SwitchToBinary();
    } else if (Is(word, "KEEPALIVE")) {
        SendBuffer("KEEPALIVEOK\n");
    } else if (Is(word, "BLFBEGIN") || Is(word, "BLFEND") || Is(word, "BLFITEM")) {
        BusyLamp(word, argc, argv);
    } else if (Is(word, "CALLINFO")) {
        CallInfo(argc, argv);
    } else if (Is(word, "CONFUPDATE")) {
        ConfUpdate(argv);
    } else if (Is(word, "CURRENTCALL")) {
        CurrentCall(argv);
    } else if (Is(word, "REMOVECALL")) {
        RemoveCall(argv);
    } else {
        // UPDATECOMPLETE, KEEPALIVEOK and unknown words do nothing here.
        CallEvent(word, argc, argv);
    }
}

// The other station's busy-lamp set: BLFBEGIN marks every item stale,
// BLFITEM refreshes or makes one, BLFEND gives up the items the set did not
// name. A given-up item is marked deleted and reported; the interface thread
// takes it off the keys and the pickup list that point at it and then
// removes it from the store.
void POTSPartner::BusyLamp(const char* word, int argc, char** argv) {
    Blf* blf = Blf::Store();
    if (blf == nullptr) {
        Trace("Command %s - no busy-lamp store", word);
        return;
    }
    // Items are collected under the store's lock and posted after it is released, so that nothing
    // is posted while the store is locked.
    std::vector<BlfItem*> report;
    {
        BlfLock lock(*blf);
        if (Is(word, "BLFBEGIN")) {
            blf->ForEach([](BlfItem& item) { item.stale = true; });
        } else if (Is(word, "BLFEND")) {
            blf->ForEach([&report](BlfItem& item) {
                // Of two items A and B, a set that names A alone leaves B stale, and B is given up
                // here. An item already marked deleted is passed over, so it is not reported twice
                // while it awaits removal.
                if (item.stale && !item.deleted) {
                    item.deleted = true;
                    item.state = 0;
                    report.push_back(&item);
                }
            });
        } else {
            // Missing fields read as empty, so a line with just type and object id gives an item
            // without a name and with state 0.
            auto field = [argc, argv](int k) -> const char* { return k < argc && argv[k] != nullptr ? argv[k] : ""; };
            if (argc < 3) {
                Trace("Command BLFITEM without type and object id dropped");
                return;
            }
            auto fill = [&](BlfItem& item) {
                item.name = field(3);
                item.number = field(4);
                item.server = field(5);
                item.state = Decimal(field(6));
                item.flag = Decimal(field(7)) != 0;
                item.stale = false;
                // An item given up by an earlier set but not yet removed comes back into use when
                // it is named again.
                item.deleted = false;
                report.push_back(&item);
            };
            bool found = false;
            blf->ForEach([&](BlfItem& item) {
                if (item.type == field(1) && item.objectId == field(2)) {
                    found = true;
                    fill(item);
                }
            });
            if (!found) {
                // NewItem may give null; the line is then dropped without a report.
                if (BlfItem* item = blf->NewItem(field(1), field(2)))
                    fill(*item);
            }
        }
    }
    for (BlfItem* item : report)
        app->PostUpdateBlf(item);
}

void POTSPartner::LoggedInAs(int argc, char** argv) {
    UString server = argv[4];
    if (!global_audioPartner)
        server = app->PublicIPAddress(argv[4]);
    {
        PALock lock("POTSPartner::LoggedInAs");
        app->user_guid = argv[1];
        app->user_name = argv[2];
        app->userPIN = argv[3];
        app->server_address = server;
    }
    // Without a server address the login is of no use: it is given back, and neither the
    // registered event nor the keep-alive follows. The user fields set above stay until NOT LOGGED
    // IN or a disconnect clears them.
    if (server.IsEmpty()) {
        SendBuffer("LOGOUT\n");
        return;
    }
    const char* phone = argv[5];
    // A leading "cn=1," is cut off, so "cn=1,ABC" is kept as "ABC".
    if (std::strncmp(phone, "cn=1,", 5) == 0)
        phone += 5;
    bool wrongUser = false;
    {
        PALock lock("POTSPartner::LoggedInAs");
        app->rawServerAddress = argv[4];
        app->phone_guid = phone;
        if (!global_audioPartner)
            app->phone_serial = "";
        app->extension = "";
        app->stationText = argv[6];
        const char* user = argv[2];
        // Wrong only if a particular user was asked for and the name is neither that one nor
        // altUser. With cmd_user "desk1" and altUser "201", a login as "201" is accepted and one
        // as "202" is logged out below.
        wrongUser = !app->cmd_user.IsEmpty() && !(app->cmd_user == user) && !(app->altUser == user);
        // The request has been met and is forgotten, so it does not restrict later logins. With
        // global_audioPartner it is kept, since a reconnect may need it for its LOGIN.
        if (!wrongUser && !global_audioPartner) {
            app->cmd_user = "";
            app->altUser = "";
        }
    }
    if (!global_audioPartner) {
        // The old proxy is removed first, so that one from an earlier login does not survive a
        // line whose port is absent or out of range.
        LDAPSession::SetProxy(nullptr, 0);
        const int proxyPort = argc >= 11 ? Decimal(argv[10]) : 0;
        if (proxyPort > 0 && proxyPort <= 65535)
            LDAPSession::SetProxy(Text(app->partner_host), static_cast<unsigned short>(proxyPort));
    }
    // Raised before the event is posted, so that its handler already sees the new generation.
    ++app->loginGeneration;
    app->PostRasRegistered();
    // Sending BINARY only asks for the switch. This side goes on with plain lines until the
    // server's own BINARY word reaches SwitchToBinary.
    if (wrongUser)
        SendBuffer("LOGOUT\n");
    else if (global_audioPartner && !binary.load())
        SendBuffer("BINARY\n");
    StartKeepAlive();
}

void POTSPartner::NotLoggedIn() {
    {
        PALock lock("POTSPartner::NotLoggedIn");
        app->user_guid = "";
        app->user_name = "";
        app->userPIN = "";
        app->server_address = "";
        app->extension = "";
    }
    app->PostRasUnregistered(nullptr);
    UString user, password;
    {
        PALock lock("POTSPartner::NotLoggedIn");
        user = app->cmd_user;
        password = app->cmd_password;
        // Without global_audioPartner the user is tried once: cleared here, a second NOT LOGGED IN
        // finds none and sends no further LOGIN. The copies above are taken before it is cleared.
        if (!user.IsEmpty() && !global_audioPartner)
            app->cmd_user = "";
    }
    if (!user.IsEmpty())
        Login(Text(user), Text(password));
}

void POTSPartner::SwitchToBinary() {
    std::vector<Held> frames;
    {
        // Queue takes the same lock, so no other thread can slip a frame between setting the flag
        // and queuing the held ones. Queue is also called from within, so the lock has to be
        // re-entrant.
        CriticalSectionLock lock(txQueue.cs);
        binary.store(true);
        frames.swap(held);
        // In order, ahead of anything given from now on.
        for (const Held& frame : frames)
            Queue(frame.type, reinterpret_cast<const unsigned char*>(frame.payload.data()), frame.payload.size());
    }
    // With binary set, this goes out as a text frame, behind the held frames.
    SendBuffer("BLFSTART\n");
}

void POTSPartner::ForcedWebPage(char** argv) {
    UString page, pageTemplate(argv[3]);
    app->ParseURL(page, pageTemplate, false);
    // The test is made on the result of ParseURL and not on the received text, because the result
    // is what gets opened.
    if (!WebAddress(Text(page))) {
        Trace("Command FORCED WEB PAGE - not a web page, ignored: %s", Text(page));
        return;
    }
    app->PostURL(page, true);
}

CallRecord* POTSPartner::MakeRecord(bool incoming, const char* serverId, bool quiet) {
    return new CallRecord(incoming, false, serverId, quiet);
}

CallRecord* POTSPartner::FindCallRecord(const char* handleText, const char* serverId, bool create) {
    // Handles are hexadecimal, as PCPartnerLine::Hex writes them: "0000001f" is 31. Text that is
    // no number gives 0, which never matches.
    const auto handle = static_cast<uint32_t>(std::strtoul(handleText, nullptr, 16));
    const bool named = serverId != nullptr && *serverId != '\0';
    {
        PALock lock("POTSPartner::FindCallRecord");
        // The freed calls are searched as well, so that callers can recognise a late word for an
        // ended call and ignore it instead of making a second record.
        for (OSIndirectList* list : {&CallRecord::call_records, &CallRecord::call_freed}) {
            OSListIterator it(list);
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                auto* record = dynamic_cast<CallRecord*>(o);
                if (record == nullptr)
                    continue;
                // Either id is enough. An empty server id is not compared, as it would match any
                // record that has none yet.
                if ((handle != 0 && record->localId == handle) || (named && record->partner == serverId))
                    return record;
            }
        }
    }
    if (!create || !named)
        return nullptr;
    return MakeRecord(true, serverId, false);
}

void POTSPartner::CallInfo(int argc, char** argv) {
    CallRecord* record = FindCallRecord(argv[1], argv[2], false);
    // A call that ended here stays ended: it never joins the call list again.
    if (record != nullptr && record->freed.load())
        return;
    // The call is unknown here, for example after a new login. Without a server id nothing could
    // find the record again, so none is made.
    if (record == nullptr) {
        if (*argv[2] == '\0')
            return;
        record = MakeRecord(NonZero(argv[12]), argv[2], true);
    }
    record->OnInSetup(argv[3], argv[4], argv[5], argv[6], Decimal(argv[7]), Decimal(argv[8]), argv[9], true);
    // The constructor gave a new record its direction, but a record that was found may hold
    // another, so the line's value is written in both cases.
    record->incoming = NonZero(argv[12]);
    record->recordingLeg = NonZero(argv[13]);
    const int state = Decimal(argv[10]);
    // The range is checked before the cast, so a number outside the enumeration leaves the
    // record's state as it was.
    if (state >= CallRecord::New && state <= CallRecord::AuthorisationGranted)
        record->SetState(static_cast<CallRecord::State>(state), false, true);
    if (state == CallRecord::Dialling || state == CallRecord::Overlap)
        record->SetCutState(cutDial);
    else if (state == CallRecord::Alerting)
        record->SetCutState(cutAlerting);
    else if (state == CallRecord::Presented)
        record->SetCutState(cutPresenting);
    (void)argc;
}

void POTSPartner::ConfUpdate(char** argv) {
    CallRecord* record = FindCallRecord(argv[1], argv[2], false);
    if (record != nullptr && record->freed.load())
        return;
    if (record == nullptr) {
        if (*argv[2] == '\0')
            return;
        record = MakeRecord(true, argv[2], false);
    }
    record->recordingLeg = NonZero(argv[3]);
    // Fields 4 and 5 name the call that leads the conference. If both are empty nothing is found,
    // and the record ends up in no conference.
    CallRecord* master = FindCallRecord(argv[4], argv[5], false);
    if (master != nullptr && master->freed.load())
        master = nullptr;
    // A call named as its own master is treated as having none; otherwise it would be listed in
    // its own conference.
    if (master == record)
        master = nullptr;
    {
        PALock lock("POTSPartner::ConfUpdate");
        // bonded and the master's conference list change together under one lock: the record
        // leaves the old list before bonded is overwritten, as bonded is the way to that list.
        if (record->bonded != nullptr)
            record->bonded->conference.Remove(record);
        record->bonded = master;
        if (master != nullptr && !InList(master->conference, record))
            master->conference.Append(record);
    }
    app->PostUpdateDisplay(nullptr);
}

void POTSPartner::CurrentCall(char** argv) {
    CallRecord* record = FindCallRecord(argv[1], argv[2], false);
    CallRecord* current = app->current_call;
    // During a pickup on a live current call the server's choice does not replace it. Only a line
    // that names no known call gets through, and it clears the current call.
    if (current != nullptr && CallRecord::IsLive(current) && current->cpState != 0) {
        Trace("Command CURRENT CALL DURING PICKUP IGNORED");
        if (record == nullptr) {
            app->PostSetCurrent(nullptr, false, true);
            app->PostUpdateDisplay(nullptr);
        }
        return;
    }
    // A freed call cannot become current again; the display is refreshed and the current call
    // stays.
    if (record != nullptr && record->freed.load()) {
        app->PostUpdateDisplay(nullptr);
        return;
    }
    // record may be null here, which means that no call is current.
    app->PostSetCurrent(record, false, true);
    app->PostUpdateDisplay(nullptr);
}

void POTSPartner::RemoveCall(char** argv) {
    CallRecord* record = FindCallRecord(argv[1], argv[2], false);
    int left = 0;
    {
        // Removing and counting happen under one lock, so the count cannot include a call added in
        // between.
        PALock lock("POTSPartner::RemoveCall");
        app->GlobalCallRemove(record);
        left = app->GlobalGetNumCalls();
    }
    if (left > 0) {
        app->PostUpdateDisplay(nullptr);
        return;
    }
    // Reached when no call is left, so the audio paths are given back and the phone goes idle.
    // While other calls remain, the early return above keeps the audio attached.
    if (binary.load())
        DetachAudio();
    if (app->page_displayed == 4)
        app->PostResetSpeakerState();
    else
        app->PostPhoneIdle();
}

void POTSPartner::RelayEvent(CallRecord* record, const char* event, const char* t1, const char* t2, const char* t3) {
    if (!global_audioPartner)
        return;
    TellPartners(app, [&](PartnerServerLink& link) { link.SendMWI(record, event, t1, t2, t3); });
}

// The words that name a call: looked up by the id pair, a freed record
// ignored, and a new record made only by the words that create calls.
void POTSPartner::CallEvent(const char* word, int argc, char** argv) {
    static const char* const kCreating[] = {"NEWCALL",    "CALLOK",         "inSETUP",       "AUTO RECORD",
                                            "OUT OF OFFICE", "RING TUNE",   "AUTO CONFERENCE", "AUTO LISTEN"};
    static const char* const kKnown[] = {
        "NEWCALL",      "CALLOK",       "inSETUP",     "inSETUPACK",  "inPROCEEDING",  "inPROGRESS",
        "inALERTING",   "inCONNECT",    "inRELEASE",   "inSIGNAL",    "outSETUP",      "outSIGNAL",
        "outDIGITS",    "outALERTING",  "outCONNECT",  "outRELEASE",  "AUTO RECORD",   "OUT OF OFFICE",
        "RING TUNE",    "AUTO CONFERENCE", "AUTO LISTEN", "UPDATE USER MESSAGES", "NOTE ADDED TO CALL",
        "NOTE AND HISTORY AVAILABLE", "UPDATE ALL INFO", "BLANK", "UNBLANK"};
    // Words that do not name a call leave before any field is read or any record looked up.
    if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return Is(word, k); }))
        return;
    // These two still apply to a freed record, unlike the other words.
    const bool blanking = Is(word, "BLANK") || Is(word, "UNBLANK");
    CallRecord* record = FindCallRecord(argv[1], argv[2], false);
    if (record != nullptr && record->freed.load() && !blanking)
        return;
    if (record == nullptr) {
        const bool creates = std::any_of(std::begin(kCreating), std::end(kCreating), [&](const char* k) { return Is(word, k); });
        if (!creates || *argv[2] == '\0')
            return;
        // NEWCALL makes an outgoing record and adds it to the global calls itself. The other
        // creating words make an incoming one and go on to their own branch below. For a record
        // that already exists, NEWCALL does nothing.
        if (Is(word, "NEWCALL")) {
            record = MakeRecord(false, argv[2], false);
            PALock lock("POTSPartner::NEWCALL");
            app->GlobalCallAdd(record);
            return;
        }
        record = MakeRecord(true, argv[2], false);
    }
    if (Is(word, "NEWCALL")) {
        return;
    } else if (Is(word, "CALLOK")) {
        record->OnInCallOk();
    } else if (Is(word, "inSETUP")) {
        // The answer mode follows the conference id.
        const int mode = argc >= 12 ? Decimal(argv[11]) : 0;
        // Mode 1 answers automatically, mode 2 does so and also marks the call as paging, and a
        // line with fewer than 12 words counts as 0. Both flags are set before OnInSetup, so they
        // are in place when the call is presented.
        record->autoanswer = mode != 0;
        record->is_paging = mode == 2;
        Trace("inSETUP - cr %p, autoanswermode %d, autoanswer %d, is_paging %d", static_cast<void*>(record), mode,
              record->autoanswer ? 1 : 0, record->is_paging ? 1 : 0);
        record->OnInSetup(argv[3], argv[4], argv[5], argv[6], Decimal(argv[7]), Decimal(argv[8]), argv[9], false);
    } else if (Is(word, "inSETUPACK")) {
        record->OnInSetupAck();
    } else if (Is(word, "inPROCEEDING")) {
        record->OnInProceeding();
    } else if (Is(word, "inPROGRESS")) {
        record->OnInProgress(Decimal(argv[3]), Decimal(argv[4]), Decimal(argv[5]));
        // Attached before the call is answered, so that what the far side plays during call
        // progress can be heard. The connect words attach again, in case this word never came.
        AttachAudio();
        app->PostRequireAccountCoding(false);
    } else if (Is(word, "inALERTING")) {
        record->OnInAlerting();
        app->PostRequireAccountCoding(false);
    } else if (Is(word, "inCONNECT")) {
        record->OnInConnect();
        AttachAudio();
    } else if (Is(word, "inRELEASE")) {
        record->OnInRelease(Decimal(argv[3]));
    } else if (Is(word, "inSIGNAL")) {
        record->OnSignal(argv[3], 0);
    } else if (Is(word, "outSETUP")) {
        record->OnOutSetup(argv[3], argv[4], argv[5], argv[6], argv[7]);
    } else if (Is(word, "outSIGNAL")) {
        record->OnOutSignal(argv[3]);
    } else if (Is(word, "outDIGITS")) {
        record->OnOutDigits(argv[3]);
    } else if (Is(word, "outALERTING")) {
        record->OnOutAlerting();
    } else if (Is(word, "outCONNECT")) {
        record->OnOutConnect();
        AttachAudio();
    } else if (Is(word, "outRELEASE")) {
        record->OnOutRelease(Decimal(argv[3]));
    } else if (Is(word, "AUTO RECORD")) {
        PALock lock("POTSPartner::AUTO RECORD");
        record->autoRecordName = "";
        record->autoRecordNumber = argv[3];
        record->autoRecordMode = Decimal(argv[4]);
    } else if (Is(word, "OUT OF OFFICE")) {
        PALock lock("POTSPartner::OUT OF OFFICE");
        record->oooCode = Decimal(argv[3]);
        record->oooText = argv[4];
    } else if (Is(word, "RING TUNE")) {
        record->ringTune = Decimal(argv[3]);
    } else if (Is(word, "AUTO CONFERENCE") || Is(word, "AUTO LISTEN")) {
        if (Is(word, "AUTO CONFERENCE"))
            record->autoConference = true;
        else
            record->autoListen = true;
        // The record leaves the global calls, whose number RemoveCall uses to decide when the
        // phone goes idle.
        PALock lock("POTSPartner::AUTO CONFERENCE");
        app->GlobalCallRemove(record);
    } else if (Is(word, "UPDATE USER MESSAGES")) {
        UString mailbox(argv[3]), counts(argv[4]);
        record->UpdateMessages(mailbox, counts);
    } else if (Is(word, "NOTE ADDED TO CALL")) {
        // This word carries the GUID in brackets, "(GUID=...)", while the two below send it as
        // "GUID=..." without them.
        if (!GuidShaped(argv[3], "(GUID=", ")")) {
            Trace("Command NOTE ADDED TO CALL - not a GUID, ignored");
            return;
        }
        UString key(argv[3]);
        record->NeedsLookupNote(key, NonZero(argv[4]));
    } else if (Is(word, "NOTE AND HISTORY AVAILABLE") || Is(word, "UPDATE ALL INFO")) {
        const bool all = Is(word, "UPDATE ALL INFO");
        if (!GuidShaped(argv[3], "GUID=", "")) {
            Trace("Command %s - not a GUID, ignored", word);
            return;
        }
        {
            // Stored before the lookup is started, and together with its "GUID=" prefix.
            PALock lock("POTSPartner::GUID");
            record->guid = argv[3];
        }
        // The event is then passed on under the same word to the partner links of this station, if
        // global_audioPartner is set. The shorter word passes on the GUID alone.
        if (all) {
            record->NeedsLookupAll();
            RelayEvent(record, word, argv[3], argv[4], argv[5]);
        } else {
            record->NeedsLookupNotesAndHistory();
            RelayEvent(record, word, argv[3], "", nullptr);
        }
    } else if (blanking) {
        record->blanking = Is(word, "BLANK");
        app->PostUpdateDisplay(nullptr);
    }
}

// ---- sending --------------------------------------------------------------------

void POTSPartner::SendBuffer(const std::string& text) {
    std::string bounded = text;
    // A line that is too long becomes 1039 bytes and an LF, 1040 in all. Without the LF the peer
    // would join the next line to it.
    if (bounded.size() > PCPartnerLine::kMaxLine) {
        bounded.resize(PCPartnerLine::kMaxLine - 1);
        bounded += '\n';
    }
    Trace("SendBuffer %s", PCPartnerLine::ForTrace(bounded).c_str());
    Queue(kText, reinterpret_cast<const unsigned char*>(bounded.data()), bounded.size());
}

bool POTSPartner::SendFrame(PartnerMsgType type, const unsigned char* data, size_t len) {
    if (len > PCPartnerFramer::kMaxPayload)
        return false;
    Queue(type, data, len);
    return true;
}

bool POTSPartner::Queue(int type, const unsigned char* data, size_t len, OSCallback* onRelease) {
    // Held until the last piece is queued, so that pieces from two threads never mix, and so that
    // the mode cannot change between the test and the queuing.
    CriticalSectionLock lock(txQueue.cs);
    const bool framed = binary.load();
    if (!framed && type != kText) {
        // Held frames keep no callback, so a caller that counts its buffers gets false instead.
        // SendAudioFrame relies on this to drop audio that comes too early.
        if (onRelease != nullptr)
            return false;
        Trace("SendFrame %d - not Binary yet, delaying...", type);
        held.push_back({type, std::string(reinterpret_cast<const char*>(data), len)});
        return true;
    }
    std::string bytes;
    if (framed) {
        unsigned char head[PCPartnerFramer::kHeader];
        // Header refuses more than kMaxPayload bytes and then writes nothing, so callers must keep
        // len within it, as SendFrame does.
        PCPartnerFramer::Header(head, type, len);
        bytes.assign(reinterpret_cast<char*>(head), sizeof head);
    }
    bytes.append(reinterpret_cast<const char*>(data), len);
    // Pieces small enough for a pooled buffer, queued in order.
    const size_t piece = 1400;
    // A payload of 3000 bytes with its 4-byte header makes 3004 bytes, queued as 1400, 1400 and
    // 204.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(KERNELCFG->headerRoom + n));
        if (buf == nullptr) {
            // A line cut short would corrupt the stream: the link starts again.
            Trace("Queue - no buffer for %u bytes, closing the link", static_cast<unsigned>(bytes.size()));
            if (socket != nullptr)
                socket->Shutdown();
            return false;
        }
        buf->PushData(reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<unsigned short>(n));
        // Only the last piece carries the callback, so one frame lowers the in-flight count once,
        // however many pieces it takes.
        if (onRelease != nullptr && at + n == bytes.size())
            buf->AddCallback(onRelease);
        txQueue.Append(buf);
    }
    return true;
}

// ---- audio ----------------------------------------------------------------------

void POTSPartner::SendAudioFrame(OSBuf* buf) {
    if (buf == nullptr)
        return;
    ++txCount;
    // If the network falls behind, new audio is dropped instead of queued, since a growing queue
    // would delay all later sound and lines.
    if (!binary.load() || txInFlight->load() > kMaxAudioInFlight) {
        Trace("SendAudioFrame - discarding buffer");
        ++txDiscards;
        buf->Free();
        return;
    }
    OSCallback* cb = CountInFlight(txInFlight);
    // Queue attaches cb once the last piece has its buffer, so after a false return cb hangs on no
    // buffer and has to be released by hand.
    if (cb == nullptr || !Queue(kAudio, buf->data, buf->length, cb)) {
        // Not queued: the count comes down again at once.
        ReleaseInFlight(cb);
        ++txDiscards;
    }
    // Queue has copied the bytes, so the block is freed whether or not they were queued.
    buf->Free();
}

void POTSPartner::ReceiveAudio(const unsigned char* data, size_t len) {
    ++rxCount;
    // There is no receiver unless global_audioPartner was set when the link was made; frames are
    // then counted and dropped.
    if (audioReceiver == nullptr) {
        ++rxDiscards;
        return;
    }
    if (rxInFlight->load() > kMaxAudioInFlight) {
        Trace("ProcessFrame - discarding Audio buffer");
        ++rxDiscards;
        return;
    }
    // An empty frame gets no buffer and counts as a discard, like a failed allocation.
    OSBuf* buf = len > 0 ? OSBuf::TryAlloc(static_cast<int>(len)) : nullptr;
    OSCallback* cb = buf != nullptr ? CountInFlight(rxInFlight) : nullptr;
    if (cb == nullptr) {
        if (buf != nullptr)
            buf->Free();
        Trace("ProcessFrame - no buffer for %u audio bytes", static_cast<unsigned>(len));
        ++rxDiscards;
        return;
    }
    // The cast loses nothing, because the framer's 16-bit length limits a payload to 65535 bytes.
    buf->PushData(data, static_cast<unsigned short>(len));
    buf->AddCallback(cb);
    // The receiver takes over the buffer. The in-flight count falls when the buffer is finally
    // released, not when this call returns.
    audioReceiver->ReceiveAudioFrame(buf);
}

void POTSPartner::AttachAudio() {
    // Plain lines cannot carry audio, so nothing is attached before the switch to binary.
    if (!binary.load() || audioSender == nullptr || audioReceiver == nullptr)
        return;
    OSIO* input = app->microphone;
    OSIO* output = app->speaker;
    // The desk phone's own audio driver takes the paths as its remote
    // audio; elsewhere they are bound to the devices themselves.
    if (AsyncSocket::real_hardware.load()) {
        if (auto* device = dynamic_cast<MediaDevice*>(input))
            device->SetRemoteAudio(audioSender.get(), true);
        if (auto* device = dynamic_cast<MediaDevice*>(output))
            device->SetRemoteAudio(audioReceiver.get(), true);
        return;
    }
    // Several call words attach the audio, so a path already bound to this device is left alone
    // and not bound again.
    if (input != nullptr && audioSender->Peer() != input)
        audioSender->Bind(input);
    if (output != nullptr && audioReceiver->Peer() != output)
        audioReceiver->Bind(output);
}

void POTSPartner::DetachAudio() {
    if (audioSender == nullptr || audioReceiver == nullptr)
        return;
    auto* input = dynamic_cast<MediaDevice*>(app->microphone);
    auto* output = dynamic_cast<MediaDevice*>(app->speaker);
    // The device is released only if its remote audio is still this link's own; another user of
    // the device keeps its path.
    if (RemoteAudioIs(input, audioSender.get()))
        input->SetRemoteAudio(nullptr, true);
    if (RemoteAudioIs(output, audioReceiver.get()))
        output->SetRemoteAudio(nullptr, true);
    // A device bound elsewhere since keeps that binding.
    audioSender->UnBind();
    audioReceiver->UnBind();
}

void POTSPartner::_Transmit(OSObj* self, void*, unsigned long) { reinterpret_cast<POTSPartner*>(self)->Transmit(); }

void POTSPartner::Transmit() {
    // Cleared before the queue is emptied: a buffer appended after the last look sets the trigger
    // again. Cleared afterwards, that signal would be lost and the buffer would wait.
    txTrigger->Clear();
    for (OSBuf* buf; (buf = txQueue.FirstBufAndRemove()) != nullptr;) {
        // Buffers are freed, not kept, while the link is down, so that requests from an old
        // session do not reach the next one.
        if (!linkOpen.load()) {
            buf->Free();
            continue;
        }
        socket->DataIndication(buf);
    }
}

PCPartnerLine POTSPartner::Pair(CallRecord* record, const char* word) {
    PCPartnerLine text(word);
    AddCall(text, record);
    return text;
}

void POTSPartner::AddCall(PCPartnerLine& text, CallRecord* record) {
    if (record == nullptr) {
        // No call is written as an empty id and 00000000, so the fields after the pair keep their
        // places.
        text.Quoted("").Hex(0);
        return;
    }
    UString partner;
    {
        // The id is copied under the lock, which is released again before the line is built and
        // queued.
        PALock lock("POTSPartner::Pair");
        partner = record->partner;
    }
    // The receiver's own id comes first in either direction: here the server's id and then this
    // station's handle, in received lines the handle in argv[1] and the server's id in argv[2]. A
    // local id of 31 is written as 0000001f.
    text.Quoted(Text(partner)).Hex(record->localId);
}

void POTSPartner::SendPair(const char* word, CallRecord* record) { SendBuffer(Pair(record, word).Text()); }

void POTSPartner::Login(const char* user, const char* pin) {
    UString code, serial;
    {
        PALock lock("POTSPartner::Login");
        code = app->partner_code;
        serial = app->phone_serial;
    }
    // ForTrace masks fields 2 and 3 of LOGIN, which are the PIN and the code in this order. If
    // fields move, SecretFields has to follow.
    SendBuffer(PCPartnerLine("LOGIN")
                   .Quoted(user)
                   .Quoted(pin)
                   .Quoted(Text(code))
                   .Bare((std::string("TYX60 ") + Version()).c_str())
                   .Int(0)
                   .Bare(Text(serial))
                   .Text());
}

void POTSPartner::Login(UString& user, UString& pin) { Login(Text(user), Text(pin)); }

void POTSPartner::Logout() { SendBuffer("LOGOUT\n"); }

// The requests below that use SendPair carry the id pair alone; they queue a line and change
// nothing in the record here.
void POTSPartner::NewCall(CallRecord* record) { SendPair("NEWCALL", record); }
void POTSPartner::DelCall(CallRecord* record) { SendPair("DELCALL", record); }
void POTSPartner::Connect(CallRecord* record) { SendPair("CONNECT", record); }
void POTSPartner::SendToVoicemail(CallRecord* record) { SendPair("SENDTOVOICEMAIL", record); }
void POTSPartner::SendBlank(CallRecord* record) { SendPair("BLANK", record); }
void POTSPartner::SendUnblank(CallRecord* record) { SendPair("UNBLANK", record); }
void POTSPartner::SendConference(CallRecord* record) { SendPair("CONFERENCE", record); }
void POTSPartner::SendCurrentCall(CallRecord* record) { SendPair("CURRENTCALL", record); }
void POTSPartner::MCIDRequest(CallRecord* record) { SendPair("MCIDREQUEST", record); }

void POTSPartner::Release(CallRecord* record, int reason) {
    SendBuffer(Pair(record, "RELEASE").Int(reason).Text());
}

void POTSPartner::Dial(CallRecord* record, UString& name, UString& number, UString& destination) {
    // Names and numbers are quoted, so a comma or a quote in them does not shift the fields that
    // follow.
    SendBuffer(Pair(record, "DIAL").Quoted(Text(name)).Quoted(Text(number)).Quoted(Text(destination)).Text());
}

void POTSPartner::DialName(CallRecord* record, UString& name) {
    SendBuffer(Pair(record, "DIALNAME").Quoted(Text(name)).Text());
}

void POTSPartner::DialDigits(CallRecord* record, UString& digits) {
    SendBuffer(Pair(record, "DIALDIGITS").Quoted(Text(digits)).Text());
}

void POTSPartner::Signal(CallRecord* record, UString& text) {
    SendBuffer(Pair(record, "SIGNAL").Quoted(Text(text)).Text());
}

void POTSPartner::Transfer(CallRecord* record, CallRecord* target) {
    // Two pairs in one line, first the call to transfer and then its target. A null target still
    // fills its two fields, with "" and 00000000.
    PCPartnerLine text = Pair(record, "TRANSFER");
    AddCall(text, target);
    SendBuffer(text.Text());
}

void POTSPartner::SendRecord(CallRecord* record, UString& name, UString& number) {
    SendBuffer(Pair(record, "RECORD").Quoted(Text(name)).Quoted(Text(number)).Text());
}

void POTSPartner::Park(CallRecord* record, UString& parkedTo, char* text, int position) {
    // A null text is sent as an empty quoted field, so position stays the last field.
    SendBuffer(Pair(record, "PARK").Quoted(Text(parkedTo)).Quoted(text).Int(position).Text());
}

void POTSPartner::Pickup(CallRecord* record, UString& name, UString& number, int position) {
    SendBuffer(Pair(record, "PICKUP").Quoted(Text(name)).Quoted(Text(number)).Int(position).Text());
}

void POTSPartner::WrapUpDone(CallRecord* record, int code, int seconds) {
    // Both numbers are decimal, the form in which Command reads outWRAPUPDONE.
    SendBuffer(Pair(record, "WRAPUPDONE").Int(code).Int(seconds).Text());
}

void POTSPartner::SendAccountCode(CallRecord* record, UString& code) {
    SendBuffer(Pair(record, "ACCOUNTCODE").Quoted(Text(code)).Text());
}
