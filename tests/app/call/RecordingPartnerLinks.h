#pragma once
// Partner links that log what the call records tell them: one station
// following this one (server side) and the link to the station this one is
// the partner of (client side). Each line names the link's tag.

#include "app/call/PartnerClientLink.h"
#include "app/call/PartnerServerLink.h"
#include "kernel/OSLink.h"

#include <string>

// Deriving from OSListObj as well lets a link be an element of a kernel list. The two bases may
// lie at different addresses within the object, so convert between their pointers through this
// class and not with a reinterpreting cast.
class RecordingServerLink : public OSListObj, public PartnerServerLink {
public:
    explicit RecordingServerLink(std::string tag) : tag(std::move(tag)) {}
    void SendOutRelease(CallRecord* record, int reason) override;
    void SendOutSetup(CallRecord* record) override;
    void SendOutAlerting(CallRecord* record) override;
    void SendOutConnect(CallRecord* record) override;
    void SendConfUpdate(CallRecord* record) override;
    void SendInSetup(CallRecord* record) override;
    void SendCallOk(CallRecord* record) override;
    void SendInSetupAck(CallRecord* record) override;
    void SendInProceeding(CallRecord* record) override;
    void SendInAlerting(CallRecord* record) override;
    void SendInConnect(CallRecord* record) override;
    void SendBlank(CallRecord* record) override;
    void SendUnblank(CallRecord* record) override;
    void SendOutDigits(CallRecord* record, const char* digits) override;
    void SendInProgress(CallRecord* record, int reason, int description, int location) override;
    void SendInRelease(CallRecord* record, int reason) override;
    void SendMWI(CallRecord* record, const char* event, const char* t1, const char* t2, const char* t3) override;
    // Read afresh for each line, so a change affects later lines only. Give links distinct tags
    // when a test uses several, since nothing else in a line says which link wrote it.
    std::string tag;
};

// Has no tag field, so two client links used at once write lines that cannot be told apart.
class RecordingClientLink : public PartnerClientLink {
public:
    // RecordingSignalling::RemovePartnerClient deletes the link through a PartnerClientLink
    // pointer. The override compiles only while the base destructor is virtual, which that delete
    // depends on.
    ~RecordingClientLink() override;
    void SetKeepAliveTime(int seconds) override;
    void NewCall(CallRecord* record) override;
    void DelCall(CallRecord* record) override;
    void Release(CallRecord* record, int reason) override;
    void MCIDRequest(CallRecord* record) override;
    void Login(UString& user, UString& pin) override;
    void Connect(CallRecord* record) override;
    void SendConference(CallRecord* record) override;
    void Dial(CallRecord* record, UString& name, UString& number, UString& destination) override;
    void DialName(CallRecord* record, UString& name) override;
    void DialDigits(CallRecord* record, UString& digits) override;
    void Transfer(CallRecord* record, CallRecord* target) override;
    void SendRecord(CallRecord* record, UString& name, UString& number) override;
    void Park(CallRecord* record, UString& parkedTo, char* text, int position) override;
    void SendToVoicemail(CallRecord* record) override;
    void Pickup(CallRecord* record, UString& name, UString& number, int position) override;
    void SendAccountCode(CallRecord* record, UString& code) override;
    void SendBlank(CallRecord* record) override;
    void SendUnblank(CallRecord* record) override;
};
