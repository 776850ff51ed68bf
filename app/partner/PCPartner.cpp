/*
 * Serves one client connection that steers this station's calls. Received bytes pass from
 * DataIndication to ProcessFrame as text, audio or directory data; text is gathered into lines,
 * which RunLine and Command carry out once the login has passed, the call words through the
 * kCallWords table. Whatever is sent goes through Queue, which checks the limits and leaves the
 * write to Transmit. The switch to binary, the queue and the dropping flag belong together under
 * the queue's lock. After a disconnect the link leaves the application's lists first and is
 * deleted later by a timer.
 */
#include "app/partner/PCPartner.h"

#include "app/call/BlfItem.h"
#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/call/PhoneAppServices.h"
#include "app/partner/LDAPRelay.h"
#include "app/partner/PCPartnerAudioReceiver.h"
#include "app/partner/PCPartnerAudioSender.h"
#include "app/partner/PCPartnerLine.h"
#include "app/partner/PCPartnerListener.h"
#include "app/partner/PartnerLoginGate.h"
#include "h323/APDU.h"
#include "h323/ExtendedServiceArg.h"
#include "h323/H450Service.h"
#include "h323/MakerIdentity.h"
#include "h323/tables/ZV_module.h"
#include "kernel/CriticalSection.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSCallback.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "media/MediaDevice.h"
#include "network/AsyncSocket.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The version the client is told: product_version without "SWMODULE: ".
const char* Version() {
    // Ten is the length of "SWMODULE: ". A product_version no longer than that gives an empty text
    // instead of a pointer past its end.
    const size_t prefix = 10;
    return std::strlen(product_version) > prefix ? product_version + prefix : "";
}

// Equal codes in a time that depends only on the presented code's length,
// so that the stored code cannot be found byte by byte from the answers'
// timing.
bool SameCode(const char* stored, const char* presented) {
    // A difference in length sets diff at once, but the loop still covers the whole presented code
    // and wraps round the stored one: "1212" against a stored "12" agrees in each byte and is
    // refused by its length alone. An empty stored code matches nothing, not even an empty
    // presented one.
    const size_t s = std::strlen(stored);
    const size_t p = std::strlen(presented);
    unsigned diff = s == p ? 0u : 1u;
    for (size_t i = 0; i < p; ++i)
        diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(s > 0 ? stored[i % s] : 0);
    return diff == 0 && s > 0;
}

const char* Text(UString& s) { return static_cast<const char*>(s); }
const char* Text(const UString& s) { return static_cast<const char*>(const_cast<UString&>(s)); }

// A decimal field of a received line: no number reads 0, a number that
// does not fit an int is clamped.
int Decimal(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Null when io is null or is no MediaDevice, so callers test the result before they use it.
MediaDevice* Device(OSIO* io) { return dynamic_cast<MediaDevice*>(io); }

// Whether the device's remote audio is the layer.
bool RemoteAudioIs(MediaDevice* device, OSIO* layer) {
    // The layer's peer is the port of the device it is attached to. Comparing that port's device
    // with the one asked about tells this link's audio from another link's; a null device or an
    // unattached layer gives false.
    auto* port = dynamic_cast<MediaDeviceRemoteIO*>(layer->Peer());
    return device != nullptr && port != nullptr && port->device == device;
}

}  // namespace

size_t PCPartner::maxQueuedBeforeLogin = 2048;
size_t PCPartner::maxQueued = 32768;
// In bytes: the text that TextBytes keeps while a login waits for its delay. Input beyond it ends
// the link through Abort.
size_t PCPartner::maxHeldInput = 4096;

PCPartner::PCPartner(PhoneAppServices* app, AsyncSocket* socket, PCPartnerListener* listener)
    : app(app), socket(socket), listener(listener) {
    char text[64];
    std::snprintf(text, sizeof text, "%s:%u", socket->RemoteIPText(), socket->RemotePort());
    peerText = text;
    // Ties txQueue to _Transmit, so that senders only queue and the write to the socket happens in
    // the trigger's callback.
    txTrigger = new OSQTrigger(&txQueue, 1, 0, 0);
    txTrigger->SetCallback(_Transmit, reinterpret_cast<OSObj*>(this), nullptr, 0);
    statsTimer = new OSTimerTrigger(kStatsMs, 1);
    statsTimer->SetCallback(_StatsTimerExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    keepAliveTimer = new OSTimerTrigger(0, 1);
    keepAliveTimer->SetCallback(_KeepAliveTimerExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    loginTimer = new OSTimerTrigger(0, 1);
    loginTimer->SetCallback(_LoginDelayExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    audioSender = std::make_unique<PCPartnerAudioSender>(this);
    audioReceiver = std::make_unique<PCPartnerAudioReceiver>(this);
    // Bound only after the triggers, timers and audio layers exist, because from here on the
    // socket can deliver data or a disconnect to this object.
    socket->Bind(this);
    socket->ConnectAck();
    os_print("%s PCPartner::PCPartner from %s (sender %p, receiver %p)", Guid(), peerText.c_str(),
             static_cast<void*>(audioSender.get()), static_cast<void*>(audioReceiver.get()));
    statsTimer->SetTimer(kStatsMs);
    // Seconds become milliseconds: a global_keepaliveTime of 30 sets the timer to 30000.
    keepAliveTimer->SetTimer(static_cast<unsigned long>(global_keepaliveTime) * 1000);
}

PCPartner::~PCPartner() {
    os_print("%s PCPartner::~PCPartner from %s %p", Guid(), peerText.c_str(), static_cast<void*>(this));
    // Set before anything is taken apart, so that a sender that still holds this link stops at its
    // check of closed.
    closed.store(true);
    {
        // DisconnectIndication may have done this already; a link deleted without a disconnect
        // would otherwise stay in both lists as a dangling pointer.
        PALock lock("~PCPartner");
        app->partners.Remove(this);
        app->partners_new.Remove(this);
    }
    if (listener != nullptr)
        listener->Forget(this);
    // The devices must let go of audioSender and audioReceiver while these still exist, as both
    // are destroyed with this object. The link's relays hold its pointer too, so they end here as
    // well.
    ReleaseAudio();
    LDAPRelay::CloseLink(this);
    // The trigger goes before the queue is flushed, so that no Transmit starts on a queue that is
    // being emptied.
    delete txTrigger;
    delete statsTimer;
    delete keepAliveTimer;
    delete loginTimer;
    delete deleteTimer;
    txQueue.Flush();
    socket->UnBind();
    AsyncSocket::Free(socket);
    os_print("PCPartner::~PCPartner done %p", static_cast<void*>(this));
}

const char* PCPartner::Guid() { return Text(app->phone_guid); }

// ---- receiving ------------------------------------------------------------------

int PCPartner::DataIndication(OSBuf* buf) {
    // Any block counts as a sign of life, not just a KEEPALIVE line. Without this reset the
    // keep-alive timer would drop a busy client.
    silentIntervals = 0;
    const unsigned char* data = buf->data;
    const size_t len = buf->length;
    if (!binary.load()) {
        // The rest of a block that held the client's BINARY line is still
        // text: the client sends nothing framed before it reads our reply.
        ProcessFrame(kText, data, len);
    } else {
        framer.Feed(data, len, [this](int type, const unsigned char* p, size_t n) {
            ProcessFrame(static_cast<PartnerMsgType>(type), p, n);
        });
    }
    // This method releases the block. Text and audio that must outlive it have been copied by now:
    // into the line, into heldInput or into a new audio buffer.
    buf->Free();
    return 0;
}

int PCPartner::ConnectIndication(OSIOAddress*) { return 0; }

int PCPartner::DisconnectIndication(OSIOReason, int) {
    os_print("%s PCPartner::DisconnectIndication - %p", Guid(), static_cast<void*>(this));
    // The exchange lets only the first disconnect through. A second one would set up another
    // deleteTimer and have the link deleted twice.
    if (closed.exchange(true))
        return 0;
    {
        PALock lock("DisconnectIndication");
        app->partners.Remove(this);
        app->partners_new.Remove(this);
    }
    // Posted after the link has left the lists, so that the update no longer finds it there.
    app->PostUpdatePartner();
    // Not inside the socket's callback: the socket is freed with the link.
    deleteTimer = new OSTimerTrigger(1, 1);
    deleteTimer->SetCallback(_Delete, reinterpret_cast<OSObj*>(this), nullptr, 0);
    deleteTimer->SetTimer(1);
    return 0;
}

void PCPartner::_Delete(OSObj* self, void*, unsigned long) { delete reinterpret_cast<PCPartner*>(self); }

void PCPartner::ProcessFrame(PartnerMsgType type, const unsigned char* data, size_t len) {
    // One received block can hold more frames after the one that ended the link. They are ignored,
    // so that no command runs on a link that is closing.
    if (closed.load() || dropping.load())
        return;
    switch (type) {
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
    // An unknown type costs only its own frame: it is traced and the link goes on.
    os_print("%s PCPartner::ProcessFrame - unknown type %d", Guid(), static_cast<int>(type));
}

void PCPartner::ReceiveAudio(const unsigned char* data, size_t len) {
    ++rxCount;
    // rxInFlight counts the audio buffers handed on and not yet released. When they pile up, a new
    // frame is thrown away rather than added to the delay. The test is "greater than", so one
    // buffer more than kMaxAudioInFlight can be out. rxCount has already counted the frame, so it
    // includes the discarded ones.
    if (rxInFlight->load() > kMaxAudioInFlight) {
        ++rxDiscards;
        return;
    }
    // Room in front for the timestamp the receiver puts there.
    OSBuf* buf = OSBuf::TryAlloc(static_cast<int>(len) + 4);
    // Counted only once there is a buffer, so a failed allocation leaves rxInFlight as it was.
    OSCallback* cb = buf != nullptr ? CountInFlight(rxInFlight) : nullptr;
    if (cb == nullptr) {
        if (buf != nullptr)
            buf->Free();
        os_print("%s PCPartner::ProcessFrame - no buffer for %u audio bytes", Guid(), static_cast<unsigned>(len));
        ++rxDiscards;
        return;
    }
    buf->PushData(data, static_cast<unsigned short>(len));
    // Attached before the buffer is handed over, because the receiver may release it at any moment
    // after that.
    buf->AddCallback(cb);
    audioReceiver->ReceiveAudioFrame(buf);
}

// Gathers characters up to a CR or LF and runs the line. The line and its length are kept between
// calls, so a line may arrive in several blocks. "LOGOUT" followed by CR and LF runs once: the LF
// finds a length of 0 and is skipped.
void PCPartner::TextBytes(const unsigned char* data, size_t len) {
    if (holding) {
        // Kept until the login waiting for its delay has been answered.
        if (heldInput.size() + len > maxHeldInput) {
            Abort("more input than a login needs while its login waits");
            return;
        }
        heldInput.append(reinterpret_cast<const char*>(data), len);
        return;
    }
    // closed and dropping are tested for each character, because a line run in this loop can end
    // the link and the lines behind it must then not run.
    for (size_t i = 0; i < len && !closed.load() && !dropping.load(); ++i) {
        const char c = static_cast<char>(data[i]);
        if (c != '\r' && c != '\n') {
            // Characters that do not fit are not stored, only noted in lineOverlong, and Line then
            // refuses the whole line. A line of exactly kLineBuffer characters still runs.
            if (lineLength < kLineBuffer)
                line.text[lineLength++] = c;
            else
                lineOverlong = true;
            continue;
        }
        if (lineLength > 0)
            Line();
        lineLength = 0;
        lineOverlong = false;
        // The line just run was a login that must wait. The rest of the block goes through the
        // holding branch above, so that it keeps its order and counts against maxHeldInput.
        if (holding) {
            TextBytes(data + i + 1, len - i - 1);
            return;
        }
    }
}

void PCPartner::Line() {
    const std::string traced = PCPartnerLine::ForTrace(line.text, static_cast<size_t>(lineLength));
    os_print("%s PCPartner::ProcessFrame from %s : %s", Guid(), peerText.c_str(), traced.c_str());
    // A cut line could act on a truncated number or name.
    if (lineOverlong) {
        os_print("%s PCPartner::ProcessFrame - line longer than %d bytes dropped", Guid(), kLineBuffer);
        return;
    }
    // A copy is passed because RunLine has the same line object parse it again, and may have to
    // keep the text as heldLine.
    RunLine(std::string(line.text, static_cast<size_t>(lineLength)), false);
}

PartnerLoginGate* PCPartner::Gate() { return listener != nullptr ? &listener->LoginGate() : nullptr; }

// Parses a line and runs it, or puts it on hold. resumed marks a login whose delay has passed: it
// was counted in linesBeforeLogin when it arrived and is not counted again.
void PCPartner::RunLine(const std::string& raw, bool resumed) {
    line.Parse(raw.data(), static_cast<int>(raw.size()));
    if (!loggedIn.load()) {
        // A stranger gets a few answers, not one per line it can write.
        if (!resumed && ++linesBeforeLogin > kMaxLinesBeforeLogin) {
            Drop("more lines before login than a login needs");
            return;
        }
        PartnerLoginGate* gate = Gate();
        const bool login = line.argc >= 1 && std::strcmp(line.argv[0], "LOGIN") == 0;
        // Only a LOGIN waits; other lines before login are refused at once by Command. The gate is
        // asked by the remote address and not by connection. Without a listener there is no gate,
        // and so no delay.
        const uint32_t wait = login && gate != nullptr ? gate->Wait(static_cast<uint32_t>(socket->RemoteIP_h())) : 0;
        if (wait > 0) {
            // Checked, and answered, only once the delay has passed.
            holding = true;
            // The raw text is kept, not the parsed fields, and ResumeLogin has it parsed afresh.
            heldLine = raw;
            loginTimer->SetTimer(wait);
            return;
        }
    }
    Command(line.argc, line.argv);
}

void PCPartner::_LoginDelayExpired(OSObj* self, void*, unsigned long) {
    reinterpret_cast<PCPartner*>(self)->ResumeLogin();
}

void PCPartner::ResumeLogin() {
    if (!holding || closed.load() || dropping.load())
        return;
    // Cleared before the line runs, or TextBytes below would only put the held input back. RunLine
    // can ask the gate again and set it once more; heldInput then stays where it is for the next
    // expiry.
    holding = false;
    std::string raw;
    raw.swap(heldLine);
    RunLine(raw, true);
    if (holding)
        return;
    std::string rest;
    // Moved out before it is walked, because a further LOGIN in it can start a new wait, and
    // TextBytes then appends to heldInput again.
    rest.swap(heldInput);
    TextBytes(reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
}

// ---- commands -------------------------------------------------------------------

bool PCPartner::CheckLogin(int argc, char** argv) {
    // Another word than LOGIN is refused without being counted as a failed login; only
    // linesBeforeLogin limits such lines.
    if (argc < 1 || std::strcmp(argv[0], "LOGIN") != 0)
        return false;
    bool good = false;
    {
        PALock lock("Command LOGIN");
        // The partner code is the fourth field, so a LOGIN with fewer fields fails like one with a
        // wrong code. The second and third fields are left for Command.
        good = argc >= 4 && SameCode(Text(app->phone_partner_code), argv[3]);
        if (good) {
            // The flag is set and the link listed under one lock, so that whoever walks
            // partners_new under that lock does not meet a link that is not logged in yet.
            loggedIn.store(true);
            app->partners_new.Append(this);
        }
    }
    PartnerLoginGate* gate = Gate();
    const auto source = static_cast<uint32_t>(socket->RemoteIP_h());
    if (good) {
        if (gate != nullptr)
            gate->Succeeded(source);
        // Logged in: no longer a stranger's connection at the listener.
        socket->SettlePending();
        app->PostUpdatePartner();
        // True lets Command go on with the same line, whose user and PIN fields can then log the
        // phone in.
        return true;
    }
    if (gate != nullptr)
        gate->Failed(source);
    ++failedLogins;
    os_print("%s PCPartner::Command - LOGIN refused from %s (%d of %d)", Guid(), peerText.c_str(), failedLogins,
             kMaxFailedLogins);
    return false;
}

void PCPartner::Command(int argc, char** argv) {
    // A LOGIN that passes is not finished here: it goes on to the LOGIN branch below. A later
    // LOGIN on the same link skips the code check and reaches that branch directly.
    if (!loggedIn.load() && !CheckLogin(argc, argv)) {
        SendBuffer("notAuthenticated\n");
        // The refusal is queued before Drop is called, and Drop lets queued lines out before the
        // connection closes, so the client still reads why.
        if (failedLogins >= kMaxFailedLogins)
            Drop("too many failed logins");
        return;
    }
    if (argc < 1)
        return;
    const char* word = argv[0];
    if (*word == '\0') {
        SendBuffer("\n");
        return;
    }
    if (std::strcmp(word, "LOGIN") == 0) {
        // When the phone is logged in already, the user and PIN of the line are not looked at; the
        // client gets the full state instead. Otherwise it first reads NOT LOGGED IN, since the
        // phone login is only posted here. A line without a user gets neither answer.
        if (app->login_state.load() == PhoneAppServices::LgLoggedIn) {
            SendLoggedInAs();
        } else if (argc >= 3 && *argv[1] != '\0') {
            SendNotLoggedIn();
            UString user(argv[1]), pin(argv[2]);
            app->PostPhoneLogin(user, pin, true);
        }
    } else if (std::strcmp(word, "LOGOUT") == 0) {
        UString user(""), pin("");
        app->PostPhoneLogin(user, pin, true);
    } else if (std::strcmp(word, "TEMPORARY") == 0 || std::strcmp(word, "REMOVECALL") == 0 ||
               std::strcmp(word, "KEEPALIVEOK") == 0) {
    } else if (std::strcmp(word, "BINARY") == 0) {
        os_print("%s PCPartner::Command - switching to Binary mode", Guid());
        // Queue reads binary under this same lock, so the reply still travels bare and whatever is
        // queued after it is framed. Without the lock another thread could slip a bare line in
        // behind the reply, where the client already expects frames. SendBuffer takes the lock
        // again inside, so it must be re-entrant.
        CriticalSectionLock lock(txQueue.cs);
        SendBuffer("BINARY\n");
        binary.store(true);
    } else if (std::strcmp(word, "KEEPALIVE") == 0) {
        SendBuffer("KEEPALIVEOK\n");
    } else if (std::strcmp(word, "QUIET") == 0) {
        quiet.store(argc >= 2 && Decimal(argv[1]) != 0);
    } else if (std::strcmp(word, "BLFSTART") == 0) {
        // The client asks for busy-lamp items after its switch to binary.
        blfSubscription.store(true);
    } else if (std::strcmp(word, "GET") == 0 || std::strcmp(word, "SET") == 0) {
        GetOrSet(argc, argv);
    } else if (std::strcmp(word, "WRAPUPDONE") == 0) {
        app->PostWrapUpDone(argc >= 4 ? Decimal(argv[3]) : 0, argc >= 5 ? Decimal(argv[4]) : 0);
    } else {
        CallCommand(word, argc, argv);
    }
}

// The words that name a call. A word whose call must still be going runs
// only on a call of the call list that has not ended (an ended call waits
// there for the window to drop it).
struct PCPartner::CallWord {
    const char* word;
    void (PCPartner::*run)(CallRecord* call, char** argv);
    bool needsLiveCall;
};

// Only NewCall and CurrentCall can deal with a null call: one makes a record, the other clears the
// current call. The other handlers follow the pointer without a test, so their words must keep
// true in the last column.
const PCPartner::CallWord PCPartner::kCallWords[] = {
    {"NEWCALL", &PCPartner::NewCall, false},
    {"CURRENTCALL", &PCPartner::CurrentCall, false},
    {"DELCALL", &PCPartner::DelCall, true},
    {"RELEASE", &PCPartner::ReleaseCall, true},
    {"TRANSFER", &PCPartner::TransferCall, true},
    {"DIAL", &PCPartner::DialCall, true},
    {"DIALDIGITS", &PCPartner::DialDigits, true},
    {"CONNECT", &PCPartner::ConnectCall, true},
    {"CONNECT_TONE", &PCPartner::ConnectWithTone, true},
    {"MCIDREQUEST", &PCPartner::MCIDRequest, true},
    {"PARK", &PCPartner::ParkCall, true},
    {"PICKUP", &PCPartner::PickupCall, true},
    {"SENDTOVOICEMAIL", &PCPartner::SendToVoicemail, true},
    {"RECORD", &PCPartner::RecordCall, true},
    {"ACCOUNTCODE", &PCPartner::AccountCode, true},
    {"CONFERENCE", &PCPartner::ConferenceCall, true},
    {"BLANK", &PCPartner::StartBlanking, true},
    {"UNBLANK", &PCPartner::StopBlanking, true},
};

void PCPartner::CallCommand(const char* word, int, char** argv) {
    for (const CallWord& w : kCallWords) {
        if (std::strcmp(word, w.word) != 0)
            continue;
        // Fields the line does not have read as empty.
        CallRecord* call = FindCallRecord(argv[1], argv[2]);
        // A client's word can cross with the end of its call. It is then dropped without an
        // answer.
        if (w.needsLiveCall && (call == nullptr || call->freed.load()))
            return;
        (this->*w.run)(call, argv);
        return;
    }
    os_print("%s PCPartner::Command - UNRECOGNISED COMMAND '%s'", Guid(), word);
}

void PCPartner::CurrentCall(CallRecord* call, char**) {
    app->PostSetCurrent(call, true, false);
    app->PostUpdateDisplay(nullptr);
    // Without a call, only what this link set itself is taken back: another
    // link's audio stays where it is.
    if (binary.load() && call == nullptr)
        ReleaseAudio();
    else
        RouteAudio("current");
}

void PCPartner::TransferCall(CallRecord* call, char** argv) {
    // The second call is named like the first, by the station's id and the client's. If it is not
    // found, the transfer does not happen.
    CallRecord* second = FindCallRecord(argv[3], argv[4]);
    if (second != nullptr)
        app->PostTransfer(call, second);
}

void PCPartner::DelCall(CallRecord* call, char**) {
    // The reference goes first, while the pointer still stands for a live record. RELEASE leaves
    // it in place, so that later messages about the ending call still carry the client's id.
    RemovePartnerId(call);
    call->Free();
}

// The release reason is not used.
void PCPartner::ReleaseCall(CallRecord* call, char**) { call->Free(); }

void PCPartner::DialCall(CallRecord* call, char** argv) {
    UString name(argv[3]), number(argv[4]), destination(argv[5]);
    call->Dial(name, number, destination);
    app->PostSetCurrent(call, true, false);
}

void PCPartner::DialDigits(CallRecord* call, char** argv) {
    UString digits(argv[3]);
    // The digits are not echoed to this link.
    call->DialDigits(digits, this);
    app->PostDialDigit(digits, false);
    if (app->pots_partner != nullptr)
        SendCallOk(call);
    app->PostSetCurrent(call, true, false);
}

void PCPartner::ConnectCall(CallRecord* call, char**) {
    // A second CONNECT for an answered call must neither answer again nor move the audio.
    if (call->state == CallRecord::Connected)
        return;
    // The audio is routed before the answer goes out, so that its path exists when the call
    // connects.
    RouteAudio("answered");
    call->SendConnect(false);
}

void PCPartner::ConnectWithTone(CallRecord* call, char**) {
    // Unlike ConnectCall, this answers without routing the audio, which stays where it is.
    if (call->state != CallRecord::Connected)
        call->SendConnect(true);
}

void PCPartner::MCIDRequest(CallRecord* call, char**) { call->MCIDRequest(); }

void PCPartner::ParkCall(CallRecord* call, char** argv) {
    UString parkedTo(argv[3]);
    call->Park(static_cast<wchar_t*>(parkedTo), argv[4], Decimal(argv[5]));
}

// The record asks for the call ringing elsewhere and ends; the call
// picked up arrives as a new one.
void PCPartner::PickupCall(CallRecord* call, char** argv) {
    UString name(argv[3]);
    call->Pickup(static_cast<wchar_t*>(name), argv[4], Decimal(argv[5]));
}

void PCPartner::SendToVoicemail(CallRecord* call, char**) { call->SendToVoicemail(); }

void PCPartner::RecordCall(CallRecord* call, char** argv) {
    UString name(argv[3]), number(argv[4]);
    call->StartRecording(name, number);
}

void PCPartner::AccountCode(CallRecord* call, char** argv) {
    UString code(argv[3]);
    call->AccountCode(code);
}

void PCPartner::ConferenceCall(CallRecord* call, char**) { call->Conference(); }

void PCPartner::StartBlanking(CallRecord* call, char**) { Blanking(call, true); }
void PCPartner::StopBlanking(CallRecord* call, char**) { Blanking(call, false); }

// On the conference the call belongs to: its master and every member.
void PCPartner::Blanking(CallRecord* call, bool start) {
    // bonded leads from a member to its master and is null on the master itself. With master M and
    // members A and B, a word that names A reaches M, A and B.
    CallRecord* master = call->bonded != nullptr ? call->bonded : call;
    os_print("PCPartner::Command - Sending %s to %p", start ? "startBlanking" : "stopBlanking",
             static_cast<void*>(master));
    const int alternative = start ? ZV::ExtendedServiceArg::startBlanking : ZV::ExtendedServiceArg::stopBlanking;
    const char* oid = MakerIdentity::OperationOid(APDU::zvExtendedService);
    // The records are collected before the first Invoke, so that the walk does not depend on what
    // the calls do to the conference list.
    std::vector<CallRecord*> records{master};
    OSListIterator it(&master->conference);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        records.push_back(static_cast<CallRecord*>(o));
    for (CallRecord* record : records) {
        // The qualified name calls H323Client's own Invoke, past any override or hiding name in
        // CallRecord.
        record->H323Client::Invoke(H323Client::sendNow, oid, ExtendedServiceArg(alternative, nullptr),
                       H450Service::rejectAnyUnrecognizedInvokePdu);
        record->blanking = start;
    }
    app->PostUpdateDisplay(nullptr);
    // The answer names the master, even when the client named a member.
    if (start)
        SendBlank(master);
    else
        SendUnblank(master);
}

void PCPartner::NewCall(CallRecord* found, char** argv) {
    // The client names a call that exists, so its id is only attached. Past this point nothing was
    // found, and a new call is made only if the first id reads as 0.
    if (found != nullptr) {
        AddPartnerId(found, argv[2]);
        return;
    }
    // A call of ours that the client names but we do not have: nothing.
    if (std::strtoul(argv[1], nullptr, 16) != 0)
        return;
    // Each call a client makes this way stays in the call list until it
    // ends; a client cannot fill the station with them.
    // Records that have left the call list no longer count (and are never
    // followed: they are only compared).
    std::vector<CallRecord*> kept;
    for (CallRecord* record : createdCalls) {
        if (InCallList(record))
            kept.push_back(record);
    }
    createdCalls.swap(kept);
    // Counts only calls still in the list, so a client that ends its calls can go on making new
    // ones.
    const int made = static_cast<int>(createdCalls.size());
    if (made >= kMaxCreatedCalls) {
        os_print("%s PCPartner::Command - NEWCALL refused: %d calls of this link", Guid(), made);
        return;
    }
    auto* record = new CallRecord(false, false, nullptr, true);
    createdCalls.push_back(record);
    // Attached before the record enters the call list, so that whatever is sent about it from then
    // on already carries the client's id.
    AddPartnerId(record, argv[2]);
    {
        PALock lock("Command NEWCALL");
        app->GlobalCallAdd(record);
    }
    RouteAudio("created");
}

void PCPartner::GetOrSet(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "User") != 0)
        return;
    const char* key = argv[2];
    PALock lock("Command GET");
    // Numbers and keys are matched by index, as are the flags below, so each pair of arrays must
    // keep the same order and length, and the loop bounds must follow. A key in neither table gets
    // no answer.
    UString* numbers[] = {&app->mobileTelephoneNumber, &app->homeTelephoneNumber, &app->spare1TelephoneNumber,
                          &app->spare2TelephoneNumber};
    const char* numberKeys[] = {"mobileTelephoneNumber", "homeTelephoneNumber", "spare1TelephoneNumber",
                                "spare2TelephoneNumber"};
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(key, numberKeys[i]) == 0) {
            // argv[0] is echoed as the first word, so the client reads the value under the word it
            // sent.
            SendBuffer(PCPartnerLine(argv[0]).Bare("User").Bare(key).Bare(Text(*numbers[i])).Text());
            return;
        }
    }
    const int* flags[] = {&app->doNotDisturb, &app->followMe, &app->outOfOffice};
    const char* flagKeys[] = {"doNotDisturb", "followMe", "outOfOffice"};
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(key, flagKeys[i]) == 0) {
            SendBuffer(PCPartnerLine(argv[0]).Bare("User").Bare(key).Int(*flags[i]).Text());
            return;
        }
    }
}

// Ends the link without sending what is queued, for a peer that does not read or a stream that
// can't go on whole. Drop is the gentler way, which lets queued lines out first.
void PCPartner::Abort(const char* why) {
    os_print("%s PCPartner::Drop - %s: closing %s at once", Guid(), why, peerText.c_str());
    CriticalSectionLock lock(txQueue.cs);
    // Set under the queue's lock, where Queue tests it, so that nothing can be added behind the
    // emptying loop.
    dropping.store(true);
    for (OSBuf* buf; (buf = txQueue.FirstBufAndRemove()) != nullptr;)
        buf->Free();
    // The discarded buffers do not pass through Transmit, which otherwise takes their bytes off
    // the count.
    queuedBytes.store(0);
    socket->DisconnectIndication(ReasonClosed, 0);
}

void PCPartner::Drop(const char* why) {
    os_print("%s PCPartner::Drop - %s: closing %s", Guid(), why, peerText.c_str());
    CriticalSectionLock lock(txQueue.cs);
    // From here on Queue refuses new data and ProcessFrame ignores input, so the queue can only
    // shrink.
    dropping.store(true);
    // With lines still queued, Transmit ends the connection after them.
    if (txQueue.FirstObject() == nullptr)
        socket->DisconnectIndication(ReasonClosed, 0);
}

// ---- call identifiers -----------------------------------------------------------

void PCPartner::AddPartnerId(CallRecord* record, const char* id) {
    std::lock_guard<std::mutex> lock(refsLock);
    for (const PCPartnerCallRef& ref : refs) {
        if (ref.record == record)
            return;
    }
    // A record keeps the first id it was given: the loop above returns when it is known already. A
    // null id is stored as empty text.
    refs.push_back({record, id != nullptr ? id : ""});
}

void PCPartner::RemovePartnerId(CallRecord* record) {
    std::lock_guard<std::mutex> lock(refsLock);
    for (auto it = refs.begin(); it != refs.end(); ++it) {
        if (it->record == record) {
            refs.erase(it);
            return;
        }
    }
}

UString PCPartner::GetPartnerId(CallRecord* record) { return UString(Id(record).c_str()); }

// Returned by value, so that the text outlives both the lock and the removal of its entry. A
// record without an entry gives an empty id.
std::string PCPartner::Id(CallRecord* record) {
    std::lock_guard<std::mutex> lock(refsLock);
    for (const PCPartnerCallRef& ref : refs) {
        if (ref.record == record)
            return ref.id;
    }
    return "";
}

// Compares addresses and does not follow record, so it may be asked about a pointer whose record
// is already gone.
bool PCPartner::InCallList(CallRecord* record) {
    PALock lock("FindCallRecord");
    OSListIterator it(&app->call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (o == static_cast<OSListObj*>(record))
            return true;
    }
    return false;
}

// Looks for the station's own id first and for the client's id only when that finds nothing. The
// station's id is hexadecimal: "0000002A" is 42. Zero, or text that is no number, means that it is
// not given.
CallRecord* PCPartner::FindCallRecord(const char* localIdText, const char* clientId) {
    const auto localId = static_cast<uint32_t>(std::strtoul(localIdText, nullptr, 16));
    PALock lock("FindCallRecord");
    OSListIterator it(&app->call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* record = dynamic_cast<CallRecord*>(o);
        if (record != nullptr && localId != 0 && record->localId == localId)
            return record;
    }
    if (clientId == nullptr || *clientId == '\0')
        return nullptr;
    // The matches are copied out so that refsLock is free again before the list is searched. The
    // locks are taken in the order PALock, then refsLock, as in SendLoggedInAs. InCallList takes
    // PALock a second time, so it must be re-entrant.
    std::vector<CallRecord*> named;
    {
        std::lock_guard<std::mutex> refs_(refsLock);
        for (const PCPartnerCallRef& ref : refs) {
            if (ref.id == clientId)
                named.push_back(ref.record);
        }
    }
    // A referenced record is followed only once it is found in the list.
    for (CallRecord* record : named) {
        // Several records can carry the same client id, since AddPartnerId only keeps records
        // apart. The first one that is still listed wins.
        if (InCallList(record))
            return record;
    }
    return nullptr;
}

// ---- sending --------------------------------------------------------------------

void PCPartner::SendBuffer(const std::string& text) {
    if (closed.load())
        return;
    os_print("%s PCPartner::SendBuffer to %s : %s", Guid(), peerText.c_str(), PCPartnerLine::ForTrace(text).c_str());
    // The result is not needed: a line that Queue refuses means that the link is ending, or that
    // Queue has just ended it.
    Queue(kText, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool PCPartner::SendFrame(PartnerMsgType type, const unsigned char* data, size_t len) {
    // A payload above kMaxPayload is refused rather than split, since the other end takes each
    // frame as one message.
    if (closed.load() || len > PCPartnerFramer::kMaxPayload)
        return false;
    Queue(type, data, len);
    return true;
}

// Queues one message under the lock, so that its pieces stay together. False means that it will
// not go out: the link is ending, or something other than text was sent in text mode. onRelease
// hangs on the last piece, so it fires when the end of the message is released; after a false it
// is attached to nothing and stays with the caller.
bool PCPartner::Queue(int kind, const unsigned char* data, size_t len, OSCallback* onRelease) {
    CriticalSectionLock lock(txQueue.cs);
    if (dropping.load())
        return false;
    // Text before the switch travels bare; everything after it is framed.
    // Nothing else is sent in text mode.
    const bool framed = binary.load();
    if (!framed && kind != kText)
        return false;
    // A peer that does not take what it is sent is not sent more.
    const size_t waiting = queuedBytes.load() + static_cast<size_t>(std::max(socket->UnsentBytes(), 0));
    // The sum covers this queue and what the socket has not got rid of. With a cap of 32768, 30000
    // waiting bytes and a message of 3000 end the link; reaching the cap exactly is allowed. The
    // frame's header is not in the sum.
    if (waiting + len > QueueCap()) {
        Abort("the peer does not read what it is sent");
        return false;
    }
    unsigned char head[PCPartnerFramer::kHeader];
    PCPartnerFramer::Header(head, kind, len);
    std::string bytes;
    if (framed)
        bytes.assign(reinterpret_cast<char*>(head), sizeof head);
    bytes.append(reinterpret_cast<const char*>(data), len);
    // Pieces small enough for a pooled buffer, queued in order and packed
    // behind what waits already.
    const size_t piece = 1400;
    // A bare text of 3000 bytes becomes pieces of 1400, 1400 and 200. In binary mode the header is
    // part of the bytes that are cut, so it leads the first piece only.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        const int room = static_cast<int>(KERNELCFG->headerRoom + n);
        OSBuf* buf = OSBuf::TryAlloc(room);
        if (buf == nullptr) {
            // A line cut short would corrupt the stream: the link ends.
            Abort("no buffer for what is sent");
            return false;
        }
        buf->PushData(reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<unsigned short>(n));
        if (onRelease != nullptr && at + n == bytes.size())
            buf->AddCallback(onRelease);
        // Added before the buffer is queued, so that Transmit cannot subtract bytes that are not
        // counted yet.
        queuedBytes.fetch_add(n);
        txQueue.AppendBufAndCompact(buf);
    }
    ++txCount;
    return true;
}

// Takes the buffer over and frees it on each path, also after success, because Queue copies the
// bytes into buffers of its own.
void PCPartner::SendAudioFrame(OSBuf* buf) {
    if (buf == nullptr)
        return;
    // Late audio is worth little, so a frame that finds too many others still on their way is
    // discarded here, before it can fill the queue and end the link.
    if (closed.load() || !binary.load() || txInFlight->load() > kMaxAudioInFlight) {
        ++txDiscards;
        buf->Free();
        return;
    }
    OSCallback* cb = CountInFlight(txInFlight);
    if (cb == nullptr || !Queue(kAudio, buf->data, buf->length, cb)) {
        // Not queued: the count comes down again at once.
        ReleaseInFlight(cb);
        ++txDiscards;
    }
    buf->Free();
}

void PCPartner::RouteAudio(const char* how) {
    // A link in text mode cannot carry audio, as Queue refuses it. The first open binary link in
    // the list is taken in its place; without one the audio stays where it is.
    PCPartner* chosen = binary.load() ? this : nullptr;
    if (chosen == nullptr) {
        PALock lock("RouteAudio");
        OSListIterator it(&app->partners);
        for (OSListObj* o; chosen == nullptr && (o = it.Next()) != nullptr;) {
            auto* link = dynamic_cast<PCPartner*>(o);
            if (link != nullptr && link->Binary() && !link->Closed())
                chosen = link;
        }
    }
    if (chosen == nullptr)
        return;
    MediaDevice* input = Device(app->microphone);
    MediaDevice* output = Device(app->speaker);
    os_print("**** Partner %s call - local_media_input %p, local_media_output %p ****", how,
             static_cast<void*>(input), static_cast<void*>(output));
    // The microphone device takes its sound from what the client sends, and the speaker's sound
    // goes to the client. Either device may be missing, and the other is still routed.
    if (input != nullptr) {
        os_print("**** Partner %s call - SetRemoteAudio input audioReceiver %p ****", how,
                 static_cast<void*>(chosen->AudioReceiver()));
        input->SetRemoteAudio(chosen->AudioReceiver(), false);
    }
    if (output != nullptr) {
        os_print("**** Partner %s call - SetRemoteAudio output audioSender %p ****", how,
                 static_cast<void*>(chosen->AudioSender()));
        output->SetRemoteAudio(chosen->AudioSender(), false);
    }
}

void PCPartner::ReleaseAudio() {
    MediaDevice* input = Device(app->microphone);
    MediaDevice* output = Device(app->speaker);
    // Each device is tested by itself, because another link may have taken over one of them since.
    // Audio that is no longer this link's must not be cut off.
    if (RemoteAudioIs(input, audioReceiver.get()))
        input->SetRemoteAudio(nullptr, false);
    if (RemoteAudioIs(output, audioSender.get()))
        output->SetRemoteAudio(nullptr, false);
}

void PCPartner::_Transmit(OSObj* self, void*, unsigned long) { reinterpret_cast<PCPartner*>(self)->Transmit(); }

void PCPartner::Transmit() {
    // Cleared before the queue is emptied: a buffer queued during the loop then sets the trigger
    // again. Cleared afterwards, that signal could be lost and the buffer left waiting.
    txTrigger->Clear();
    for (OSBuf* buf; (buf = txQueue.FirstBufAndRemove()) != nullptr;) {
        const size_t n = buf->length;
        // Abort can set the count to 0 between the removal and this line. The minimum keeps the
        // unsigned count from wrapping to a huge value, which would make the next Queue end the
        // link.
        queuedBytes.fetch_sub(std::min<size_t>(n, queuedBytes.load()));
        // On a closed link the queue is still emptied, with each buffer freed instead of sent.
        if (closed.load()) {
            buf->Free();
            continue;
        }
        // What the peer has not taken yet counts too: a peer that does not
        // read would otherwise hold this thread in the send.
        if (static_cast<size_t>(std::max(socket->UnsentBytes(), 0)) + n > QueueCap()) {
            buf->Free();
            Abort("the peer does not read what it is sent");
            return;
        }
        socket->DataIndication(buf);
    }
    // The second half of Drop: the queued lines have been given to the socket, and only now is it
    // told to close.
    if (dropping.load() && !closed.load())
        socket->DisconnectIndication(ReasonClosed, 0);
}

// Sends the client the whole state: who is logged in, each listed call followed by its conference
// members, then the current call. One PALock spans it all, so that the list cannot change halfway.
// UPDATECOMPLETE tells the client that the picture is whole.
void PCPartner::SendLoggedInAs() {
    std::string dump;
    {
        PALock lock("SendLoggedInAs");
        SendBuffer(PCPartnerLine("LOGGED IN AS")
                       .Quoted(Text(app->user_guid))
                       .Quoted(Text(app->user_name))
                       .Quoted(Text(app->userPIN))
                       .Quoted(Text(app->server_address))
                       .Quoted(Text(app->phone_guid))
                       .Quoted(Text(app->stationText))
                       .Bare(Version())
                       .Bare("TYX60")
                       .Bare(Text(app->user_company))
                       .Text());
        OSListIterator it(&app->call_list);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* record = dynamic_cast<CallRecord*>(o);
            // The client is not told of callIndependent records. If one were listed here, the
            // client would keep it for good, as SendRemoveCall does not report its end.
            if (record == nullptr || record->callIndependent)
                continue;
            SendBuffer(PCPartnerLine("CALLINFO")
                           .Bare(Id(record).c_str())
                           .Hex(record->localId)
                           .Quoted(Text(record->cn))
                           .Quoted(Text(record->telephoneNumber))
                           .Quoted(Text(record->local_cn))
                           .Quoted(Text(record->local_telephoneNumber))
                           .Int(record->ringTune)
                           .Int(record->oooCode)
                           .Quoted(Text(record->oooText))
                           .Int(record->state)
                           .Int(record->transferPending ? 1 : 0)
                           .Int(record->incoming ? 1 : 0)
                           .Int(record->recordingLeg ? 1 : 0)
                           .Text());
            // Sent right after the master's own line, so that the client knows the master when a
            // member refers to it. In quiet mode SendConfUpdate leaves these lines out.
            OSListIterator members(&record->conference);
            for (OSListObj* m; (m = members.Next()) != nullptr;) {
                if (auto* member = dynamic_cast<CallRecord*>(m))
                    SendConfUpdate(member);
            }
        }
        SendCurrentCall(app->current_call);
    }
    SendBuffer("UPDATECOMPLETE\n");
}

void PCPartner::SendNotLoggedIn() { SendBuffer("NOT LOGGED IN\n"); }

void PCPartner::SendHookState(bool offHook) { SendBuffer(PCPartnerLine("HOOKSTATE").Int(0).Int(0).Int(offHook).Text()); }

// Returns the line given to SendBuffer, which the caller can pass as previous the next time, so
// that an unchanged item costs no line. Empty text means that nothing was sent: no subscription,
// quiet mode or no change.
std::string PCPartner::SendBLFItem(const BlfItem& item, const char* previous) {
    if (!blfSubscription.load() || quiet.load())
        return "";
    std::string text = PCPartnerLine("BLFITEM")
                           .Quoted(Text(item.type))
                           .Quoted(Text(item.objectId))
                           .Quoted(Text(item.name))
                           .Quoted(Text(item.number))
                           .Quoted(Text(item.server))
                           .Int(item.state)
                           .Int(item.flag ? 1 : 0)
                           .Text();
    if (previous != nullptr && text == previous)
        return "";
    SendBuffer(text);
    return text;
}

void PCPartner::SendNewCall(CallRecord* record) {
    if (record->callIndependent)
        return;
    SendBuffer(PCPartnerLine("NEWCALL").Bare(Id(record).c_str()).Hex(record->localId).Text());
}

void PCPartner::SendRemoveCall(CallRecord* record) {
    if (record->callIndependent)
        return;
    SendBuffer(PCPartnerLine("REMOVECALL").Bare(Id(record).c_str()).Hex(record->localId).Text());
}

void PCPartner::SendCurrentCall(CallRecord* record) {
    // Having no current call is sent as zero ids in the layout of a real one, so that the client
    // reads a single form.
    if (record == nullptr) {
        SendBuffer("CURRENTCALL,0,00000000\n");
        return;
    }
    SendBuffer(PCPartnerLine("CURRENTCALL").Bare(Id(record).c_str()).Hex(record->localId).Text());
}

void PCPartner::SendCallOk(CallRecord* record) {
    if (record->callIndependent)
        return;
    SendBuffer(PCPartnerLine("CALLOK").Bare(Id(record).c_str()).Hex(record->localId).Text());
}

void PCPartner::SendConfUpdate(CallRecord* record) {
    if (record->callIndependent || quiet.load())
        return;
    // A record without a master is reported with zeros in the master's two fields.
    CallRecord* master = record->bonded;
    SendBuffer(PCPartnerLine("CONFUPDATE")
                   .Bare(Id(record).c_str())
                   .Hex(record->localId)
                   .Quoted(record->recordingLeg ? "1" : "0")
                   .Bare(master != nullptr ? Id(master).c_str() : "0")
                   .Hex(master != nullptr ? master->localId : 0)
                   .Text());
}

void PCPartner::SendOutRelease(CallRecord* record, int reason) {
    if (record->callIndependent)
        return;
    SendBuffer(PCPartnerLine("outRELEASE").Bare(Id(record).c_str()).Hex(record->localId).Int(reason).Text());
}

// Starts a line with the word and the two ids of the call: the client's own, then the station's in
// hexadecimal. A null record gives an empty id and 0, so that a line without a call keeps its
// layout.
PCPartnerLine PCPartner::Pair(const char* word, CallRecord* record) {
    PCPartnerLine line(word);
    // The string that Id returns lives until the end of the whole expression, so its c_str() is
    // still valid while Bare runs.
    line.Bare(record != nullptr ? Id(record).c_str() : "").Hex(record != nullptr ? record->localId : 0);
    return line;
}

void PCPartner::SendPair(const char* word, CallRecord* record) {
    // Unlike Pair, this follows record at once, so it must not be null.
    if (record->callIndependent)
        return;
    SendBuffer(Pair(word, record).Text());
}

// The order decides: a call that is both pickedUp and autoanswer gives 3. Otherwise autoanswer
// gives 2 for paging and 1 without it, and a call with neither mark gives 0.
int PCPartner::AnswerMode(const CallRecord* record) {
    if (record->pickedUp)
        return 3;
    if (record->autoanswer)
        return record->is_paging ? 2 : 1;
    return 0;
}

void PCPartner::SendInSetup(CallRecord* record) {
    if (record->callIndependent)
        return;
    SendBuffer(Pair("inSETUP", record)
                   .Quoted(Text(record->cn))
                   .Quoted(Text(record->telephoneNumber))
                   .Quoted(Text(record->local_cn))
                   .Quoted(Text(record->local_telephoneNumber))
                   .Int(record->ringTune)
                   .Int(record->oooCode)
                   .Quoted(Text(record->oooText))
                   .Bare(Text(record->confId))
                   .Int(AnswerMode(record))
                   .Text());
}

void PCPartner::SendInSetupAck(CallRecord* record) { SendPair("inSETUPACK", record); }
void PCPartner::SendInProceeding(CallRecord* record) { SendPair("inPROCEEDING", record); }
void PCPartner::SendInAlerting(CallRecord* record) { SendPair("inALERTING", record); }
void PCPartner::SendInConnect(CallRecord* record) { SendPair("inCONNECT", record); }
void PCPartner::SendOutAlerting(CallRecord* record) { SendPair("outALERTING", record); }
void PCPartner::SendOutConnect(CallRecord* record) { SendPair("outCONNECT", record); }
void PCPartner::SendBlank(CallRecord* record) { SendPair("BLANK", record); }
void PCPartner::SendUnblank(CallRecord* record) { SendPair("UNBLANK", record); }

void PCPartner::SendInProgress(CallRecord* record, int a, int b, int c) {
    if (record->callIndependent)
        return;
    SendBuffer(Pair("inPROGRESS", record).Int(a).Int(b).Int(c).Text());
}

void PCPartner::SendInRelease(CallRecord* record, int reason) {
    if (record->callIndependent)
        return;
    SendBuffer(Pair("inRELEASE", record).Int(reason).Text());
}

void PCPartner::SendInCallSignal(CallRecord* record, const char* text) {
    if (record->callIndependent)
        return;
    SendBuffer(Pair("inSIGNAL", record).Quoted(text).Text());
}

void PCPartner::SendOutSetup(CallRecord* record) {
    if (record->callIndependent)
        return;
    // The fields match inSETUP up to the local number. ringTune, the oooCode fields and the answer
    // mode are missing here, so confId stands at another position.
    SendBuffer(Pair("outSETUP", record)
                   .Quoted(Text(record->cn))
                   .Quoted(Text(record->telephoneNumber))
                   .Quoted(Text(record->local_cn))
                   .Quoted(Text(record->local_telephoneNumber))
                   .Bare(Text(record->confId))
                   .Text());
}

void PCPartner::SendOutDigits(CallRecord* record, const char* digits) {
    if (record->callIndependent)
        return;
    SendBuffer(Pair("outDIGITS", record).Bare(digits).Text());
}

void PCPartner::SendMWI(CallRecord* record, const char* event, const char* t1, const char* t2, const char* t3) {
    // Quiet mode holds back the other events but lets UPDATE ALL INFO through.
    if (quiet.load() && std::strcmp(event, "UPDATE ALL INFO") != 0)
        return;
    PCPartnerLine line = Pair(event, record);
    line.Quoted(t1).Quoted(t2);
    // A null t3 leaves the field out altogether, while an empty text still adds a field.
    if (t3 != nullptr)
        line.Quoted(t3);
    SendBuffer(line.Text());
}

// ---- timers ---------------------------------------------------------------------

void PCPartner::_StatsTimerExpired(OSObj* self, void*, unsigned long) {
    auto* link = reinterpret_cast<PCPartner*>(self);
    // Reading and clearing are one step, so that a frame counted by another thread in between is
    // not lost. The in-flight numbers below are only read: they stand for buffers still out and
    // must not be reset.
    const uint32_t tx = link->txCount.exchange(0);
    const uint32_t rx = link->rxCount.exchange(0);
    const uint32_t rxDropped = link->rxDiscards.exchange(0);
    const uint32_t txDropped = link->txDiscards.exchange(0);
    if (tx != 0 || rx != 0)
        os_print("PCPartner::StatsTimerExpired - Tx count %3u, discards %u, buffers %d : Rx count %3u, discards %u, "
                 "buffers %d, thread %p",
                 tx, txDropped, link->txInFlight->load(), rx, rxDropped, link->rxInFlight->load(),
                 reinterpret_cast<void*>(pthread_self()));
    // The timer is set anew after each report, also after an interval without traffic, which
    // leaves no trace line.
    link->statsTimer->SetTimer(kStatsMs);
}

void PCPartner::_KeepAliveTimerExpired(OSObj* self, void*, unsigned long) {
    auto* link = reinterpret_cast<PCPartner*>(self);
    // DataIndication sets this back to 0. With 30-second intervals and a limit of four, a client
    // is dropped after 90 to 120 seconds of silence, depending on where in an interval its last
    // data came.
    ++link->silentIntervals;
    os_print("PCPartner::KeepAliveTimerExpired - %d of %d silent intervals from %s", link->silentIntervals,
             kSilentIntervals, link->peerText.c_str());
    if (link->silentIntervals >= kSilentIntervals) {
        // The timer is not set again after this, so the link is dropped once and not at each
        // further interval.
        link->Drop("no line for four keep-alive intervals");
        return;
    }
    link->keepAliveTimer->SetTimer(static_cast<unsigned long>(global_keepaliveTime) * 1000);
}
