/*
 * Runs the call-control thread. Init builds the triggers, the message queue and one of two
 * signalling set-ups; Main then sleeps on the thread's event and polls the triggers; Cleanup takes
 * down what Init made. Other threads hand in work through AddMsg, which appends to msgs under
 * PALock, and OnMsgQueue passes it message by message to the phone application. Stop sets a flag
 * and wakes the loop, so that the teardown happens on the thread that did the set-up.
 */
#include "app/call/CallRecordTask.h"

#include "app/call/CallRecord.h"
#include "app/call/CallSignalling.h"
#include "app/call/GlobalCallMsg.h"
#include "app/call/PALock.h"
#include "app/call/PartnerClientLink.h"
#include "app/call/PhoneAppServices.h"
#include "common/DottedIPv4.h"
#include "h323/H323Init.h"
#include "h323/RasClient.h"
#include "kernel/KernelEvent.h"
#include "kernel/OSConsole.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTrigger.h"

#include <cstring>

CallRecordTask* cr_task = nullptr;
OSQueue* CallRecordTask::msgs = nullptr;

namespace {

PhoneAppServices& App() {
    if (theApp == nullptr)
        os_fatal("CallRecordTask - no phone application");
    return *theApp;
}

// The NAT address the gatekeeper client presents, 0 for none.
unsigned long NatAddress(const UString& text) {
    if (text.IsEmpty())
        return 0;
    uint32_t address = 0;
    if (!ReadDottedIPv4(static_cast<const char*>(text), &address)) {
        os_print("CallRecordTask::Init - NAT address %s is no IPv4 address; none used",
                 static_cast<const char*>(text));
        return 0;
    }
    return address;
}

// Asked on the call-control thread, which owns the gatekeeper client.
bool GatekeeperRegistered() {
    RasClient* client = App().ras_client;
    return client != nullptr && client->GetState() == RasClient::Registered;
}

}  // namespace

CallRecordTask::CallRecordTask(void* app, std::unique_ptr<CallSignalling> signalling)
    : OSTask(5, 0, nullptr, nullptr), app(app), signalling(std::move(signalling)) {
    // The parameter of the same name has been moved from and is null by now, so the check needs
    // this->.
    if (this->signalling == nullptr)
        os_fatal("CallRecordTask - no signalling side");
    cr_task = this;
    // Comes last because it lets the thread run, and Main relies on signalling and cr_task being
    // set.
    LeaveCriticalSection(&taskLock);
}

CallRecordTask::~CallRecordTask() {
    // Must finish before this body ends: Cleanup still uses signalling, which is destroyed right
    // after it.
    Stop();
    if (cr_task == this)
        cr_task = nullptr;
}

void CallRecordTask::Stop() {
    // The exchange lets one caller through, so the destructor's call after an explicit Stop does
    // nothing.
    if (stop.exchange(1) != 0)
        return;
    _LockDelete();
    // A thread that has not taken its event yet sees stop before it waits.
    if (int handle = event.load())
        SetEvent(handle);
    Kill();
}

void CallRecordTask::Main() {
    OSTaskTag::SetName("CallRecordTask");
    Init();
    // Stored before stop is read, while Stop sets stop before it reads event. Whichever way the
    // two threads interleave, one sees the other's write, so the loop cannot sleep through a stop
    // request.
    event.store(OSTrigger::TLSGetEvent());
    while (stop.load() == 0) {
        WaitForSingleObject(event.load(), INFINITE);
        OSTrigger::TLSPoll();
    }
    Cleanup();
}

// Returns a pointer into the argument, not a copy, so it lasts only as long as that text.
// "SWMODULE:   1.2" gives "1.2", "  1.2" without the prefix gives "1.2" too, and null gives "".
const char* CallRecordTask::StackVersion(const char* productVersion) {
    static constexpr char kPrefix[] = "SWMODULE: ";
    const char* p = productVersion != nullptr ? productVersion : "";
    if (std::strncmp(p, kPrefix, sizeof kPrefix - 1) == 0)
        p += sizeof kPrefix - 1;
    while (*p == ' ')
        ++p;
    return p;
}

void CallRecordTask::Init() {
    OSTrigger::TLSInitialise();
    CallRecord::Initialise();
    {
        PALock lock("CallRecordTask::Init");
        msgs = new OSQueue(1);
    }
    msgsTrigger = new OSQTrigger(msgs, 1, 0, 0);
    msgsTrigger->SetCallback(OnMsgQueue, reinterpret_cast<OSObj*>(this), nullptr, 0);
    PhoneAppServices& application = App();
    if (IndirectPartner) {
        application.pots_partner = signalling->MakePartnerClient();
        if (application.pots_partner != nullptr)
            application.pots_partner->SetKeepAliveTime(global_keepaliveTime);
        bool noServer;
        {
            // The interface thread writes the address under the lock.
            PALock lock("CallRecordTask::Init server");
            noServer = application.server_address.IsEmpty() && application.partner_host.IsEmpty();
        }
        // Either address is enough to skip the search, which starts outside the lock.
        if (noServer) {
            os_print("CallRecordTask::Init starting search for local call server");
            signalling->StartCallServerSearch(application.hardware_id);
            searchStarted = true;
        }
    } else {
        H323Init(kProductId, StackVersion(product_version), 0);
        stackStarted = true;
        unsigned short callPort = signalling->MakeCallListener();
        application.ras_client = signalling->MakeGatekeeperClient(callPort, NatAddress(application.nat_address));
        unsigned short partnerPort = signalling->MakePartnerListener(kPartnerPort, global_securePartner);
        listenersMade = true;
        // Sent in every full registration, so that the PBX can reach the
        // station's partner links.
        if (application.ras_client != nullptr)
            application.ras_client->controlPort = partnerPort;
    }
    signalling->MakeBlf();
    ++application.idleKeepCount;
    application.PostPhoneIdle();
}

// The three flags record which branch Init took, so that each guarded removal matches something
// that was made.
void CallRecordTask::Cleanup() {
    PhoneAppServices& application = App();
    if (application.pots_partner != nullptr) {
        signalling->RemovePartnerClient(application.pots_partner);
        application.pots_partner = nullptr;
    }
    CallRecord::Uninitialise();
    // The stack is started only for a telephone of its own; its locks do
    // not exist otherwise.
    if (stackStarted)
        H323Cleanup();
    stackStarted = false;
    signalling->RemoveBlf();
    if (listenersMade)
        signalling->RemoveCallListener();
    if (application.ras_client != nullptr) {
        signalling->RemoveGatekeeperClient(application.ras_client);
        application.ras_client = nullptr;
    }
    if (searchStarted)
        signalling->RemoveCallServerSearch();
    searchStarted = false;
    if (listenersMade)
        signalling->RemovePartnerListener();
    listenersMade = false;
    // The trigger watches msgs, so it goes before the queue does.
    delete msgsTrigger;
    msgsTrigger = nullptr;
    {
        // From here on AddMsg finds msgs null and drops what it is given.
        PALock lock("CallRecordTask::Cleanup");
        delete msgs;
        msgs = nullptr;
    }
    OSTrigger::TLSUninitialise();
}

// Takes ownership in every case: the message is either queued or deleted here, so the caller must
// not touch it afterwards.
void CallRecordTask::AddMsg(GlobalCallMsg* msg) {
    if (msg == nullptr)
        return;
    PALock lock("CallRecordTask::AddMsg");
    if (msgs == nullptr) {
        lock.Leave();
        if (Console != nullptr)
            Console->Warning("CallRecordTask::AddMsg - the call-control thread is not running; message %d dropped",
                             static_cast<int>(msg->id));
        delete msg;
        return;
    }
    msgs->Append(msg);
}

void CallRecordTask::OnMsgQueue(OSObj* task, void*, unsigned long) {
    auto* self = reinterpret_cast<CallRecordTask*>(task);
    // Cleared before the queue is read; clearing afterwards could wipe out the signal for a
    // message appended in between.
    self->msgsTrigger->Clear();
    PALock lock("CallRecordTask::ProcessMsgs");
    while (auto* msg = static_cast<GlobalCallMsg*>(msgs->FirstObject())) {
        msgs->Remove(msg);
        // The handler runs without the lock, so other threads can go on queueing while it works.
        // The message is already off the queue and belongs to this loop.
        lock.Leave();
        // The shut-down's logout goes only to a registered gatekeeper.
        if (msg->id != GlobalCallMsg::Logout || !msg->ifRegistered || GatekeeperRegistered())
            App().OnGlobalCallMsg(*msg);
        delete msg;
        // Taken again before the loop condition reads the queue.
        lock.Enter("CallRecordTask::ProcessMsgs");
    }
}

void CallRecordTask::ValidateThread() {
    if (cr_task == nullptr || OSTask::GetCurrentTask() != cr_task)
        os_fatal("CallRecordTask - wrong thread");
}
