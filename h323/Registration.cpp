/*
 * Keeps the endpoint records in one process-wide list and ages them out by timer. Both
 * constructors run Init for an identifier and two triggers, but the Find functions see a record
 * only after Register has listed it. Calling Register again renews the keep-alive; when that runs
 * out, the record leaves the list, its owner is told, and a second trigger deletes it. Searches
 * run from the front, so the earliest listed match wins.
 */
#include "h323/Registration.h"

#include "h323/Asn.h"
#include "h323/Ras.h"
#include "h323/RasMessage.h"
#include "h323/RegistrationServer.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

std::vector<Registration*> Registration::list;
bool Registration::initialised = false;
uint32_t Registration::nextEndpointId = 0;

namespace {

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

void Registration::Init() {
    if (!initialised) {
        // Only the first record picks the starting number; later ones count on from it, so
        // identifiers stay distinct until the 32-bit counter has gone full circle.
        nextEndpointId = static_cast<uint32_t>(std::rand()) + os_clock();
        initialised = true;
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08lx", static_cast<unsigned long>(nextEndpointId++));
    // The limit is inclusive so that the terminator is copied too: a counter of 0x1a2b gives
    // 00001a2b and its NUL. The digits are lower case, and FindByEndpointId compares them exactly.
    for (int i = 0; i <= kEndpointIdLength; ++i)
        endpointId[i] = static_cast<unsigned char>(digits[i]);
    keepAlive = new OSTimerTrigger(0, 1);
    // The trigger carries this as an opaque pointer that the static callback casts back, so the
    // two casts must stay a pair.
    keepAlive->SetCallback(_KeepAliveTimerExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    deleter = new OSTimerTrigger(0, 0);
    deleter->SetCallback(_Delete, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

Registration::Registration(RegistrationServer* owner, const SockAddr& callSignal, const SockAddr& ras,
                           const wchar_t* aliasText, const char* first, const char* second, const char* ref,
                           int refLength, const char* sip, bool withContact)
    : callSignalAddress(callSignal), rasAddress(ras), owner(owner) {
    Init();
    if (aliasText != nullptr && aliasText[0] != 0) {
        alias = aliasText;
        hasAlias = true;
    }
    text1 = Text(first);
    text2 = Text(second);
    sipId = Text(sip);
    if (ref != nullptr && refLength > 0) {
        privateRef.assign(ref, ref + refLength);
        privateRefLength = refLength;
    }
    // The NUL is not counted in privateRefLength: three bytes given make a vector of four and a
    // length of 3.
    privateRef.push_back(0);
    if (withContact) {
        char address[32];
        char port[16];
        std::snprintf(port, sizeof port, ":%u", callSignalAddress.Port());
        // With text1 "200" and port 5060 this is 200@, the address, then :5060; an empty text1
        // drops the @ as well.
        contact = (text1.empty() ? std::string() : text1 + "@") + callSignalAddress.AddressStr(address) + port;
        hasContact = true;
    }
}

Registration::Registration(RegistrationServer* owner, const Asn& rrq) : owner(owner) {
    using F = H225::RegistrationRequest;
    Init();
    RasMessage::ReadFirstAddress(rrq[F::callSignalAddress], callSignalAddress);
    RasMessage::ReadFirstAddress(rrq[F::rasAddress], rasAddress);
    const wchar_t* id = RasMessage::FirstH323Id(rrq[F::terminalAlias]);
    if (id != nullptr && id[0] != 0) {
        alias = id;
        hasAlias = true;
    }
    privateRef.push_back(0);
}

Registration::~Registration() {
    // Changes nothing for a record never listed or already expired. For a listed one it shifts the
    // vector, so a loop over List() cannot keep its iterators across a delete.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    delete keepAlive;
    delete deleter;
}

bool Registration::IsRegistered() const { return std::find(list.begin(), list.end(), this) != list.end(); }

void Registration::Register() {
    char cs[32];
    char ra[32];
    const std::wstring shown = RasMessage::MaskedAlias(hasAlias ? alias.c_str() : L"");
    const wchar_t* name = shown.c_str();
    if (!IsRegistered()) {
        // No other record with the same address or alias is looked for; both would be listed, and
        // the older one found.
        list.push_back(this);
        if (Ras::infoTrace.load())
            Trace("Register (new) aa %ls, cs %s:%u, ra %s:%u", name, callSignalAddress.AddressStr(cs),
                  callSignalAddress.Port(), rasAddress.AddressStr(ra), rasAddress.Port());
    } else if (Ras::infoTrace.load()) {
        Trace("Register (old) aa %ls, cs %s:%u, ra %s:%u", name, callSignalAddress.AddressStr(cs),
              callSignalAddress.Port(), rasAddress.AddressStr(ra), rasAddress.Port());
    }
    keepAlive->SetTimer(kKeepAliveMs);
}

void Registration::_KeepAliveTimerExpired(OSObj* self, void*, unsigned long) {
    reinterpret_cast<Registration*>(self)->KeepAliveTimerExpired();
}

void Registration::KeepAliveTimerExpired() {
    if (expired)
        return;
    // Set before the owner is called, so that a second expiry neither reports nor fires the
    // deleter again.
    expired = true;
    char cs[32];
    char ra[32];
    Trace("_KeepAliveTimerExpired aa %ls, cs %s:%u, ra %s:%u", RasMessage::MaskedAlias(hasAlias ? alias.c_str() : L"").c_str(),
          callSignalAddress.AddressStr(cs), callSignalAddress.Port(), rasAddress.AddressStr(ra), rasAddress.Port());
    // Off the list at once, so that nothing finds it; deleted once this
    // callback has returned.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // The record is still intact during the report. Without an owner only the report is skipped;
    // the deletion below still follows.
    if (owner != nullptr)
        owner->KeepAliveTimeout(this);
    // No plain delete here: this runs inside the callback of keepAlive, which the destructor
    // deletes.
    deleter->Fire();
}

void Registration::_Delete(OSObj* self, void*, unsigned long) { delete reinterpret_cast<Registration*>(self); }

Registration* Registration::FindByAddr(const SockAddr& callSignal) {
    for (Registration* r : list)
        if (r->callSignalAddress == callSignal)
            return r;
    return nullptr;
}

Registration* Registration::FindByEndpointId(const wchar_t* id) {
    if (id == nullptr)
        return nullptr;
    for (Registration* r : list)
        if (std::wcscmp(r->endpointId, id) == 0)
            return r;
    return nullptr;
}

Registration* Registration::FindByPrivateRef(const unsigned char* ref, int length) {
    // Records without a reference have length 0, so refusing that length keeps them from matching.
    if (ref == nullptr || length <= 0)
        return nullptr;
    for (Registration* r : list)
        if (r->privateRefLength == length && std::memcmp(r->privateRef.data(), ref, static_cast<size_t>(length)) == 0)
            return r;
    return nullptr;
}

Registration* Registration::FindBySipId(const char* id) {
    if (id == nullptr)
        return nullptr;
    for (Registration* r : list)
        if (r->sipId == id)
            return r;
    return nullptr;
}

Registration* Registration::FindByAlias(const wchar_t* text) {
    if (text == nullptr || text[0] == 0)
        return nullptr;
    for (Registration* r : list)
        if (r->hasAlias && r->alias == text)
            return r;
    return nullptr;
}

void Registration::Flush() {
    // Each destructor takes its record off the list, which is what ends the loop; owners are not
    // told.
    while (!list.empty())
        delete list.back();
}

void Registration::Trace(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char address[32];
    // The finished text goes in as an argument, so a percent sign in it is not read as a format.
    os_print("RAS: %p %u %p %s:%u RasServer::Registration::%s", static_cast<void*>(owner),
             owner != nullptr ? owner->GetLocalPort() : 0u, static_cast<void*>(this),
             callSignalAddress.AddressStr(address), callSignalAddress.Port(), text);
}
