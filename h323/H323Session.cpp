/*
 * Received frames are decoded in DataIndication and passed by Receive to the call with the
 * matching reference; a Setup that matches none becomes a new call, which the listener accepts,
 * holds or turns down. Messages going out are encoded in SendToNetwork and handed to the socket.
 * The end of the last call shuts down a live connection, and the loss of the connection releases
 * the calls still listed. Both paths lead to Free, which leaves the deletion to a timer, so that
 * methods still running on the session can finish. The static list of sessions is the one thing
 * here used under a lock.
 */
#include "h323/H323Session.h"

#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/H323ClientListener.h"
#include "h323/H323Message.h"
#include "h323/tables/H225_module.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSBuf.h"
#include "kernel/OSCallback.h"
#include "kernel/OSTrigger.h"
#include "kernel/WideString.h"
#include "network/SockAddr.h"
#include "network/TPKTSocket.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <typeinfo>

namespace {

NoDestructor<OSIndirectList> session_list;
NoDestructor<CRITICAL_SECTION> session_lock;

// Pairs with the new[] in AllocFrameBuffer, which passes the block as the callback's second
// argument.
void FreeBlock(OSObj*, void* block, unsigned long) { delete[] static_cast<unsigned char*>(block); }

bool AllZero(const unsigned char* bytes, int length) {
    for (int i = 0; i < length; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// The 16 bytes of a GUID value, or null when it does not hold 16.
const unsigned char* Guid(const Asn& value) {
    // The length must be exactly 16 because callers copy and compare that many bytes: a value of
    // 15 bytes counts as no GUID.
    return value.Bytes() != nullptr && value.Length() == H323Message::kGuidSize ? value.Bytes() : nullptr;
}

}  // namespace

// The references follow the two holders they bind to, since statics of one source file are
// initialised in the order they are defined.
OSIndirectList& H323Session::sessions = session_list.value;
CRITICAL_SECTION& H323Session::cs = session_lock.value;
std::atomic<int> H323Session::msgTrace{0};

H323Session::H323Session(TPKTSocket* given, H323ClientListener* callListener)
    : socket(given), connected(given != nullptr), listener(callListener) {
    std::snprintf(farEndProduct, sizeof farEndProduct, "%s", "Unknown Product");
    farEndVersion[0] = 0;
    // From here to the destructor the socket is not null, so the connect and send methods use it
    // without a test.
    if (socket == nullptr) {
        socket = new TPKTSocket();
        socket->Create(SOCK_STREAM, 0, 0, false);
    }
    // A call's messages are small and each waits for its answer: they
    // leave when written, never held for the far end's delayed ACK.
    if (socket->descriptor.load() >= 0)
        socket->SetNoDelay(true);
    Bind(socket);
    deleteTrigger = new OSTimerTrigger(1, 1);
    // The trigger exists from the start but is armed only by Free. The cast to OSObj only carries
    // the pointer through the callback, and _Delete must undo exactly this cast.
    deleteTrigger->SetCallback(_Delete, reinterpret_cast<OSObj*>(this), nullptr, 0);
    {
        // The session is listed once its socket is set, because FindByAddr may look at it as soon
        // as the lock is released.
        CriticalSectionLock lock(cs);
        sessions.Append(this);
    }
    if (msgTrace.load() > 0) {
        os_print("%s", "");
        Trace("H323Session");
    }
}

H323Session::~H323Session() {
    if (msgTrace.load() > 0)
        Trace("~H323Session - calls %d", CallCount());
    delete deleteTrigger;
    UnBind();
    {
        // Off the list before the socket is freed: FindByAddr reads each listed session's socket
        // under this lock and must not meet one being released.
        CriticalSectionLock lock(cs);
        sessions.Remove(this);
    }
    AsyncSocket::Free(socket);
    socket = nullptr;
    // DetachCall takes the call off the list, so the first object is a new one each time and the
    // loop ends. The listener still hears of each call before it is freed.
    while (auto* call = static_cast<H323Call*>(calls.FirstObject())) {
        DetachCall(call);
        call->Free();
    }
}

void H323Session::Free() {
    if (msgTrace.load() > 0)
        Trace("Free");
    // More than one path can end a session, such as a lost connection and the last call's
    // deletion. The first arms the timer and later ones change nothing.
    if (freed)
        return;
    freed = true;
    deleteTrigger->SetTimer(1);
}

void H323Session::_Delete(OSObj* self, void*, unsigned long) { delete reinterpret_cast<H323Session*>(self); }

void H323Session::Trace(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The destructor clears the socket before it detaches the calls, so a trace from there has no
    // socket to ask and shows an empty address and descriptor -1.
    SockAddr remote = socket != nullptr ? socket->Remote() : SockAddr();
    char address[32];
    os_print("H323: %p %s:%u(%d) H323Session::%s", static_cast<void*>(this), remote.AddressStr(address),
             remote.Port(), socket != nullptr ? socket->descriptor.load() : -1, text);
}

OSBuf* H323Session::AllocFrameBuffer(int size) {
    OSBuf* buf = OSBuf::TryAlloc(0);
    if (buf == nullptr)
        return nullptr;
    auto* block = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
    OSCallback* release = block != nullptr ? OSCallback::Alloc(nullptr, FreeBlock, nullptr, block, 0) : nullptr;
    // One test covers both failures: without a block no callback is asked for, and without a
    // callback the block is deleted here, since nothing else would free it. Deleting a null block
    // does nothing.
    if (release == nullptr) {
        delete[] block;
        buf->Free();
        return nullptr;
    }
    buf->AddCallback(release, true);
    buf->area = block;
    buf->size = size;
    // The data starts just past the block's last byte, so all of it is room in front: with a size
    // of 5170, data is at offset 5170 and content grows towards offset 0.
    buf->data = block + size;
    buf->length = 0;
    return buf;
}

// ---- connecting -------------------------------------------------------------------------

bool H323Session::Connect(SockAddr& address) {
    // True says only that the attempt was started. The outcome arrives later, in ConnectIndication
    // or DisconnectIndication.
    socket->Connect(address);
    return true;
}

bool H323Session::Connect(unsigned long address, unsigned short port) {
    socket->Connect(address, port);
    return true;
}

bool H323Session::Connect(const wchar_t* host, unsigned short port) {
    char name[kMaxHostName + 1];
    unsigned long n = tyx::wcstostr(name, host, kMaxHostName);
    // The array is one longer than the limit, so a name cut to 80 characters has its terminator at
    // name[80], the last element.
    name[n] = 0;
    socket->Connect(name, port);
    return true;
}

int H323Session::ConnectIndication(OSIOAddress*) {
    if (msgTrace.load() > 0) {
        SockAddr remote = socket->Remote();
        char address[32];
        Trace("ConnectIndication - connected to %s:%d", remote.AddressStr(address), remote.Port());
    }
    // Set before the clients are told: a client that ends its call from the handler then makes
    // CallDeleted shut the socket down instead of freeing the session at once.
    connected = true;
    OSListIterator it(&calls);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* call = static_cast<H323Call*>(obj);
        if (call->client != nullptr)
            call->client->OnSessionConnected();
    }
    return 0;
}

int H323Session::DisconnectIndication(OSIOReason reason, int value) {
    int release = H323Reason::undefinedReason;
    // The flag still holds the state before this event and tells a failed attempt from a lost
    // connection. The first gives reason 1002, which H323Reason maps to cause 3, the second 1011,
    // which it maps to cause 31.
    if (!connected) {
        SockAddr remote = socket->Remote();
        char address[32];
        Trace("DisconnectIndication - failed to connect to %s:%d", remote.AddressStr(address), remote.Port());
        release = H323Reason::unreachableDestination;
    } else if (msgTrace.load() > 0) {
        Trace("DisconnectIndication - reason = %d, code = %d", reason, value);
    }
    connected = false;
    // The list is read afresh each time, as the handlers below may change it; an iterator could be
    // left on a call that is gone.
    while (auto* call = static_cast<H323Call*>(calls.FirstObject())) {
        // Detached first: nothing is sent on a connection that is gone, even
        // when the client clears the call from its handler.
        calls.Remove(call);
        call->Detach();
        if (call->client != nullptr) {
            // The client hears the release as a Release Complete of the
            // session's own making.
            H323Message* rc = H323Message::Alloc(Q931Message::ReleaseComp);
            // Built with the call's own reference and identity, so the client can treat it like a
            // release from the far end.
            rc->BuildReleaseComp(call->h245TunnelingOffered, call->callRef, call->callId);
            rc->AddReason(H323Reason(release), nullptr);
            call->client->OnRelease(*rc);
            rc->Free();
        }
        // The listener is told after the client and before the call is freed, while the pointer it
        // gets is still valid.
        if (listener != nullptr)
            listener->CallReleased(call);
        call->Free();
    }
    Free();
    return 0;
}

// ---- calls --------------------------------------------------------------------------------

void H323Session::AddCall(H323Call* call) {
    if (call != nullptr)
        calls.Append(call);
}

void H323Session::DetachCall(H323Call* call) {
    calls.Remove(call);
    call->Detach();
    if (listener != nullptr)
        listener->CallReleased(call);
}

void H323Session::CallDeleted(H323Call* call) {
    calls.Remove(call);
    if (msgTrace.load() > 0)
        Trace("CallDeleted - %d left", CallCount());
    if (listener != nullptr)
        listener->CallReleased(call);
    // With other calls left the connection stays up for them. After the last one, an unconnected
    // session has no disconnect to wait for and frees itself; a connected one shuts the socket
    // down and is freed by DisconnectIndication.
    if (CallCount() > 0)
        return;
    if (!connected) {
        Free();
        return;
    }
    if (msgTrace.load() > 0)
        Trace("CallDeleted - Shutdown");
    socket->Shutdown();
}

// Expects the reference as the call holds it, so Receive flips the flag of a received one before
// it looks here.
H323Call* H323Session::FindCall(int callRef) {
    OSListIterator it(&calls);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* call = static_cast<H323Call*>(obj);
        if (call->callRef == callRef)
            return call;
    }
    return nullptr;
}

// The identity must have as many bytes as callId. A null one matches nothing, so a message without
// an identity finds no call.
H323Call* H323Session::FindCall(const unsigned char* guid) {
    if (guid == nullptr)
        return nullptr;
    OSListIterator it(&calls);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* call = static_cast<H323Call*>(obj);
        if (std::memcmp(call->callId, guid, sizeof call->callId) == 0)
            return call;
    }
    return nullptr;
}

H323Session* H323Session::FindByAddr(SockAddr address) {
    // The lock covers the search, not the caller's later use of the session it gets.
    CriticalSectionLock lock(cs);
    OSListIterator it(&sessions);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* session = static_cast<H323Session*>(obj);
        if (session->socket != nullptr && session->socket->Remote() == address)
            return session;
    }
    return nullptr;
}

void H323Session::SetFarEnd(const unsigned char* product, int productLength, const unsigned char* version,
                            int versionLength) {
    // The wire allows 256 octets each: copied within the fields, terminated.
    auto copy = [](char* out, const unsigned char* in, int length) {
        // A text that is absent leaves the field as it was, such as the constructor's "Unknown
        // Product", while one of length 0 empties it.
        if (in == nullptr || length < 0)
            return;
        // A text of 300 octets is cut to 256 and its terminator goes to index 256, the last of the
        // field's 257.
        int n = length < kMaxVendorText ? length : kMaxVendorText;
        std::memcpy(out, in, static_cast<size_t>(n));
        out[n] = 0;
    };
    copy(farEndProduct, product, productLength);
    copy(farEndVersion, version, versionLength);
}

// ---- receiving ------------------------------------------------------------------------------

int H323Session::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    H323Message* message = H323Message::Alloc(Q931Message::NoType);
    int result = message->NetToSys(buf);
    // The buffer is freed here whether or not it decoded, and the message is used afterwards
    // without it. A frame that does not decode is dropped, and the connection stays up.
    buf->Free();
    if (result < 0) {
        message->Free();
        return 0;
    }
    // A far end that sent a whole message no longer counts as pending at
    // the listener.
    if (socket != nullptr)
        socket->SettlePending();
    // Receive takes the message over: each of its paths frees it or passes it on.
    Receive(message);
    return 0;
}

void H323Session::Receive(H323Message* message) {
    if (msgTrace.load() >= 2) {
        Trace("Receive");
        message->Print(4);
    }
    // The flag is flipped in this copy only. The test for reference 0 below needs the value as
    // received, because a flipped 0 is no longer 0.
    int callRef = message->callRef;
    if (callRef == 65535) {
        message->Free();
        return;
    }
    // The flag of a received message is the opposite of its call's.
    if (callRef != Q931Message::kDummyCallRef)
        callRef ^= Q931Message::kCallRefFlag;
    // An existing call gets every message type here, a repeated Setup too, so one reference never
    // leads to a second call.
    if (H323Call* call = FindCall(callRef)) {
        call->Receive(*message);
        message->Free();
        return;
    }
    // Reference 0 is the global call reference, which no procedure here
    // uses, except in a Setup: some endpoints number their calls from 0,
    // and a Setup always begins a call of its own, which then carries the
    // far end's later messages on that reference.
    if (message->callRef == 0 && message->type != Q931Message::Setup) {
        if (msgTrace.load() > 0)
            Trace("Receive - callRef = 0");
        message->Free();
        return;
    }
    if (message->type != Q931Message::Setup) {
        // Traced at any trace level, unlike the drop of reference 0 above.
        Trace("Receive - Can't find call %d for message %s", callRef, message->GetTypeStr());
        message->Free();
        return;
    }
    ReceiveSetup(message, callRef);
}

void H323Session::Refuse(int callRef, const unsigned char* callId, int reason) {
    H323Message rc(Q931Message::ReleaseComp);
    rc.BuildReleaseComp(true, callRef, callId);
    // The plain number selects the int constructor, which keeps it as it is: invalidCID is 1022,
    // and its Q.931 cause is 3.
    rc.AddReason(H323Reason(reason), nullptr);
    SendToNetwork(rc);
}

void H323Session::ReceiveSetup(H323Message* setup, int callRef) {
    Asn& uuie = setup->Body();
    const unsigned char* callId = Guid(uuie[H225::Setup_UUIE::callIdentifier][H225::CallIdentifier::guid]);
    const Asn& conference = uuie[H225::Setup_UUIE::conferenceID];
    // Only a conference identity of 16 zero bytes is refused. One that is missing or of another
    // length goes to the new call as null.
    if (!conference.IsNull() && conference.Bytes() != nullptr && conference.Length() == H323Message::kGuidSize &&
        AllZero(conference.Bytes(), conference.Length())) {
        // Copied first: the identity lives in the Setup released here.
        unsigned char id[H323Message::kGuidSize];
        if (callId != nullptr)
            std::memcpy(id, callId, sizeof id);
        setup->Free();
        Refuse(callRef, callId != nullptr ? id : nullptr, H323Reason::invalidCID);
        return;
    }
    auto* call = new H323Call(this, callRef, callId, Guid(conference));
    call->incoming = true;
    call->listener = listener;
    // The call joins the list before the listener is asked, so that whatever the listener does
    // with it, such as ending it, finds it there.
    AddCall(call);
    const Asn& vendor = uuie[H225::Setup_UUIE::sourceInfo][H225::EndpointType::vendor];
    const Asn& product = vendor[H225::VendorIdentifier::productId];
    const Asn& version = vendor[H225::VendorIdentifier::versionId];
    SetFarEnd(product.Bytes(), product.Length(), version.Bytes(), version.Length());
    int goal = uuie[H225::Setup_UUIE::conferenceGoal].Choice();
    // A Setup without a goal gives a negative choice, which the call stores as 0.
    call->conferenceGoal = goal >= 0 ? goal : 0;
    if (goal == H225::Setup_UUIE_conferenceGoal::callIndependentSupplementaryService) {
        call->callIndependent = true;
        call->h245TunnelingOffered = false;
    }
    // Without a listener the answer is 0, and the call is turned down. A positive answer processes
    // the Setup now, and a negative one hands it to the call, which is why that branch does not
    // free it.
    int decision = listener != nullptr ? listener->IncomingCall(call, *setup) : 0;
    if (decision > 0) {
        call->Receive(*setup);
        setup->Free();
    } else if (decision < 0) {
        call->HoldSetup(setup);
    } else {
        setup->Free();
        // The call exists and is listed by now, so it ends through its own Disconnect and not
        // through Refuse. The reason is 1003, which maps to cause 16.
        call->Disconnect(H323Reason(H323Reason::destinationRejection));
    }
}

// ---- sending --------------------------------------------------------------------------------

bool H323Session::SendToNetwork(H323Message& message) {
    OSBuf* buf = AllocFrameBuffer(kFrameSize);
    if (buf == nullptr) {
        Trace("SendToNetwork - no buffer, %s not sent", message.GetTypeStr());
        return false;
    }
    buf->owner = reinterpret_cast<uintptr_t>(this);
    int result = message.SysToNet(buf);
    if (result < 0) {
        Trace("SendToNetwork - encode failed! %d", result);
        // A message that fails to encode never reaches the socket, so its buffer is freed here.
        // After a success the socket has it.
        buf->Free();
        return false;
    }
    if (msgTrace.load() >= 2) {
        Trace("SendToNetwork");
        message.Print(4);
    }
    // On the socket this call sends. True means the frame was handed over, not that the far end
    // has it.
    socket->DataIndication(buf);
    return true;
}
