#pragma once
// Registration: one endpoint registered with this station acting as a
// registrar: an H.323 endpoint of the gatekeeper side, or a phone of the SIP
// registrar. It holds the endpoint's identifier (8 hex digits of a
// process-wide counter), its call-signalling and RAS addresses, its alias
// and the owner's texts, and a keep-alive timer: a record not renewed
// (Register) within 660000 ms is reported to its owner and deleted once
// that report has returned.
//
// Records and their timers live on the thread of the owning registrar (the
// call-control thread). Registration::list holds the registered ones; a
// record owns its texts and its triggers.

#include "kernel/OSConsole.h"
#include "kernel/OSLink.h"
#include "network/SockAddr.h"

#include <cstdint>
#include <string>
#include <vector>

class Asn;
class OSObj;
class OSTimerTrigger;
class RegistrationServer;

class Registration : public OSListObj {
public:
    static constexpr unsigned long kKeepAliveMs = 660000;
    static constexpr int kEndpointIdLength = 8;

    Registration(RegistrationServer* owner, const SockAddr& callSignal, const SockAddr& ras, const wchar_t* alias,
                 const char* text1, const char* text2, const char* privateRef, int privateRefLength,
                 const char* sipId, bool withContact);
    // From a received RRQ: its first callSignalAddress, first rasAddress and
    // first terminalAlias h323-ID.
    Registration(RegistrationServer* owner, const Asn& rrq);
    ~Registration() override;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Lists the record when it is not listed yet and (re)arms its keep-alive.
    void Register();
    bool IsRegistered() const;

    static Registration* FindByAddr(const SockAddr& callSignal);
    static Registration* FindByEndpointId(const wchar_t* id);
    // The stored reference must have that length and those bytes.
    static Registration* FindByPrivateRef(const unsigned char* ref, int length);
    static Registration* FindBySipId(const char* id);
    // The record whose alias is the text, null when none is.
    static Registration* FindByAlias(const wchar_t* alias);
    // Deletes every registration.
    static void Flush();
    static const std::vector<Registration*>& List() { return list; }

    void Trace(const char* format, ...) OS_PRINTF(2, 3);

    const wchar_t* GetEndpointId() const { return endpointId; }
    const wchar_t* GetAlias() const { return hasAlias ? alias.c_str() : nullptr; }
    const char* GetContact() const { return hasContact ? contact.c_str() : nullptr; }

    static void _KeepAliveTimerExpired(OSObj* self, void* arg, unsigned long value);
    static void _Delete(OSObj* self, void* arg, unsigned long value);

    wchar_t endpointId[kEndpointIdLength + 1];
    SockAddr callSignalAddress;
    SockAddr rasAddress;
    unsigned char flags[5] = {};
    std::wstring alias;
    bool hasAlias = false;
    std::string text1;
    std::string text2;
    std::string sipId;
    std::vector<unsigned char> privateRef;  // the bytes given, then a NUL
    int privateRefLength = 0;
    std::string contact;
    bool hasContact = false;
    RegistrationServer* owner;
    unsigned char key[16] = {};
    OSTimerTrigger* keepAlive;
    // Deletes the record once its expiry report has returned.
    OSTimerTrigger* deleter;
    bool expired = false;

    static std::vector<Registration*> list;
    static bool initialised;
    static uint32_t nextEndpointId;

private:
    void Init();
    void KeepAliveTimerExpired();
};
