// The phone application object: its members, start-up and shut-down, the
// thread check, the directory defaults and the hand-over of new call records
// from the call-control thread.

#include "app/phone/CPhoneApp.h"
#include "hid/HID.h"

#include "app/call/CallRecord.h"
#include "app/call/CallRecordTask.h"
#include "app/call/Controller.h"
#include "app/call/GlobalCallMsg.h"
#include "app/call/PCConsole.h"
#include "app/call/SpeedDialEntry.h"
#include "app/phone/DirThread.h"
#include "app/phone/InfoThread.h"
#include "app/phone/PAMsg.h"
#include "app/phone/PhoneSignalling.h"
#include "hid/HID.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "ldap/LDAPSettings.h"
#include "media/SourceDevice.h"
#include "media/SpeakerDevice.h"
#include "network/AsyncSocket.h"
#include "network/SSLInfo.h"
#include "network/Socket.h"

#include <cstdio>

bool RealTimeAudio = false;

namespace {

std::string Dotted(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return text;
}

// Waits until ms of the kernel clock have passed since start, so that a test
// moves the wait on with the clock seam instead of sitting it out.
void WaitOnClock(uint32_t start, uint32_t ms) {
    while (os_clock() - start < ms)
        Sleep(1);
}

}  // namespace

CPhoneApp::CPhoneApp() {
    pamsg_queue = &queue_;
    wall_clock = [] { return std::time(nullptr); };
}

CPhoneApp::~CPhoneApp() {
    std::vector<std::unique_ptr<SpeedDialEntry>> none;
    ReplaceSpeedDials(none);
    while (auto* msg = static_cast<PAMsg*>(queue_.FirstObject())) {
        queue_.Remove(msg);
        delete msg;
    }
    delete wav_device;
    delete source_device;
    delete output_device;
    if (Console == console_.get())
        Console = nullptr;
    if (theApp == this)
        theApp = nullptr;
    pamsg_queue = nullptr;
}

// ---- threads ---------------------------------------------------------------------

bool CPhoneApp::OnInterfaceThread() const { return ui_thread_set && pthread_equal(pthread_self(), ui_thread) != 0; }

void CPhoneApp::ValidateThread() {
    if (!OnInterfaceThread())
        os_fatal("Phone app in wrong thread");
}

Controller* CPhoneApp::GetController() {
    ValidateThread();
    return controller;
}

// ---- start-up ----------------------------------------------------------------------

void CPhoneApp::Init(Controller* ui) {
    if (initialised_)
        return;
    initialised_ = true;
    BindInterfaceThread(ui);
    if (use_console != nullptr) {
        Console = use_console;
    } else {
        console_ = std::make_unique<PCConsole>(trace_file ? trace_file_name.c_str() : nullptr);
        Console = console_.get();
    }
    Socket::Init(0);
    AsyncSocket::Init();
    // The chain's own file also names the authorities a peer must chain to.
    SSLInfo::Initialise(tls_certificate_file.c_str(), tls_key_file.c_str(), tls_certificate_file.c_str());
    WaitForAddress();
    dir_thread = new DirThread(*this);
    info_thread = new InfoThread(*this);
    TakeIdentity();
    MakeAudioDevices();
    // The USB handsets: their events come to this thread.
    hid_device = new HID();
    hid_device->SetCallback(_HidCallback);
    current_call = nullptr;
    hookState = false;
    speakerState = false;
    loginCheckTimer = new OSTimerTrigger(0, 1);
    loginCheckTimer->SetCallback(_LoginCheckTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
    StartCallThread();
}

void CPhoneApp::BindInterfaceThread(Controller* ui) {
    ui_thread = pthread_self();
    ui_thread_set = true;
    controller = ui;
}

void CPhoneApp::WaitForAddress() {
    unsigned long address;
    while ((address = AsyncSocket::LookupIface(0)) == 0) {
        // The wait counts from before the line, so that the clock moved on
        // by whoever read the line moves this wait on.
        const uint32_t start = os_clock();
        Trace("Waiting for an IP Address");
        WaitOnClock(start, kAddressWaitMs);
    }
    Trace("Starting with IP Address = %s", Dotted(static_cast<uint32_t>(address)).c_str());
}

void CPhoneApp::FormatIdentity(const unsigned char mac[6], UString& serial, UString& hardwareId) {
    char pairs[18];
    std::snprintf(pairs, sizeof pairs, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    serial = pairs;
    hardwareId = "ZentraPhone ";
    hardwareId += pairs;
}

void CPhoneApp::TakeIdentity() {
    unsigned char mac[6] = {};
    if (!AsyncSocket::LookupInterfaceMac(mac))
        return;
    FormatIdentity(mac, phone_serial, hardware_id);
    Trace("Phone Serial = %s, hardware_id = %s", static_cast<const char*>(phone_serial),
          static_cast<const char*>(hardware_id));
    // The socket layer compares the address with the maker's hardware
    // prefix (its setting) when it starts.
    if (AsyncSocket::real_hardware.load()) {
        Trace("Setting real time audio");
        RealTimeAudio = true;
    }
}

void CPhoneApp::MakeAudioDevices() {
    if (IndirectPartner && !global_audioPartner)
        return;
    if (RealTimeAudio)
        Trace("MakeAudioDevices - no desk-phone audio driver on this system; the computer's devices are used");
    wav_device = new SpeakerDevice(0);
    source_device = new SourceDevice();
    output_device = new SpeakerDevice(0);
    microphone = source_device;
    speaker = output_device;
}

void CPhoneApp::StartCallThread() {
    std::unique_ptr<CallSignalling> signalling =
        make_signalling ? make_signalling() : std::unique_ptr<CallSignalling>(new PhoneSignalling());
    call_task = new CallRecordTask(this, std::move(signalling));
}

// ---- shut-down ---------------------------------------------------------------------

void CPhoneApp::UnInit() {
    if (uninitialised_)
        return;
    uninitialised_ = true;
    if (Console != nullptr)
        Console->Print("CPhoneApp::UnInit");
    // Only the call-control thread may look at its gatekeeper client, which
    // it may still be making: it logs out only when that is registered.
    if (call_task != nullptr) {
        auto* logout = new GlobalCallMsg(GlobalCallMsg::Logout);
        logout->ifRegistered = true;
        PostGlobalCallMsg(logout);
    }
    Sleep(kLogoutGraceMs);
    StopMsgsThread();
    delete call_task;
    call_task = nullptr;
    if (info_thread != nullptr) {
        info_thread->Stop();
        delete info_thread;
        info_thread = nullptr;
    }
    if (dir_thread != nullptr) {
        dir_thread->Stop();
        delete dir_thread;
        dir_thread = nullptr;
    }
    // The timers belong to the interface thread, which alone may delete them.
    delete loginCheckTimer;
    loginCheckTimer = nullptr;
    delete directoryRetryTimer;
    directoryRetryTimer = nullptr;
    delete hid_device;
    hid_device = nullptr;
    if (socket_layer_owned)
        AsyncSocket::Cleanup();
}

// ---- call records made on the call-control thread ------------------------------------

CallRecord* CPhoneApp::CallRecordAlloc() {
    // A record that came after an earlier wait gave up is nobody's: it goes.
    if (CallRecord* late = allocated_call.exchange(nullptr)) {
        Trace("CallRecordAlloc - dropping the record %p that came too late", static_cast<void*>(late));
        CallRecord::PostCallMessage(late, CallMsg::Delete, nullptr, nullptr, nullptr, nullptr, 0);
    }
    OSTimerTrigger* timer = CallRecord::allocate_call_timer;
    if (timer == nullptr) {
        if (Console != nullptr)
            Console->Warning("CPhoneApp::CallRecordAlloc - the call-control thread is not running");
        return nullptr;
    }
    // Armed without a period, the timer runs only when fired.
    timer->SetTimer(0);
    timer->Fire();
    const uint32_t start = os_clock();
    for (;;) {
        if (CallRecord* record = allocated_call.exchange(nullptr))
            return record;
        if (os_clock() - start >= kAllocWaitMs)
            break;
        Sleep(1);
    }
    if (Console != nullptr)
        Console->Warning("CPhoneApp::CallRecordAlloc - no call record from the call-control thread after %u ms",
                         kAllocWaitMs);
    return nullptr;
}

// ---- directory defaults --------------------------------------------------------------

void CPhoneApp::SetDirectoryDefaults(const char* server, const char* user, const char* password) {
    ldap_server = server != nullptr ? server : "";
    ldap_user = user != nullptr ? user : "";
    ldap_password = password != nullptr ? password : "";
    LDAPSettings::SetDefaultServer(ldap_server);
    // The sessions that take the defaults (the call records' look-ups, the
    // notes) bind under the name the directory knows the user by.
    LDAPSettings::SetDefaultUserName(BindName(user).c_str());
    LDAPSettings::SetDefaultPassword(ldap_password);
}

UString CPhoneApp::GetDefaultLDAPServer() { return UString(LDAPSettings::DefaultServer().c_str()); }
UString CPhoneApp::GetDefaultLDAPUserName() { return UString(LDAPSettings::DefaultUserName().c_str()); }
UString CPhoneApp::GetDefaultLDAPPassword() { return UString(LDAPSettings::DefaultPassword().c_str()); }

// ---- timers --------------------------------------------------------------------------

void CPhoneApp::_LoginCheckTimer(OSObj* app, void*, unsigned long) {
    reinterpret_cast<CPhoneApp*>(app)->LoginCheckTimer();
}
