// The call record's supplementary-service events: what the PBX asks of the
// station through H.450 operations and the maker's own (message waiting,
// remote hold and retrieve, transfer, park and pickup, recording, web
// pages, configuration changes, login, automatic answer, listen and
// conference, blanking), and the bonding of calls into a conference. Each
// runs on the call-control thread for the record that owns the call.

#include "app/call/CallRecord.h"

#include "app/call/PALock.h"
#include "app/call/PartnerServerLink.h"
#include "app/call/PhoneAppServices.h"
#include "app/call/SS_Pickup.h"
#include "common/GUID.h"
#include "h323/APDU.h"
#include "h323/CTInitiateArg.h"
#include "h323/CpRequestArg.h"
#include "h323/ConfigurationChangesArg.h"
#include "h323/ExtendedServiceArg.h"
#include "h323/H323CallInterface.h"
#include "h323/H450Service.h"
#include "h323/LoginArg.h"
#include "h323/MWIActivateArg.h"
#include "h323/MakerIdentity.h"
#include "h323/OutOfOfficeArg.h"
#include "h323/PickrequArg.h"
#include "h323/SService.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4507_module.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSConsole.h"
#include "rtp/MediaStream.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How the record's Invoke sends: at once, in a Facility.
constexpr int kInvokeNowCode = 0;
constexpr int kCallTransferInitiate = 9;
constexpr int kMakerExtendedService = 25;
constexpr int kNotAvailable = 3;
constexpr const char* kNoGuid = "00000000-0000-0000-0000-000000000000";

PhoneAppServices& App() {
    if (theApp == nullptr)
        os_fatal("CallRecord - no phone application");
    return *theApp;
}

const char* Text(const UString& s) { return static_cast<const char*>(s); }

// The text of a component, "" when absent or not text.
const char* Field(const Asn& value, int index) {
    const char* text = value[index].Text();
    return text != nullptr ? text : "";
}

// Tells every desktop partner of the service; third is left out when null.
void TellMWI(CallRecord* record, const char* event, const char* first, const char* second,
             const char* third = nullptr) {
    PALock lock("cr_partner_list");
    OSListIterator it(&App().partners);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (auto* link = dynamic_cast<PartnerServerLink*>(o))
            link->SendMWI(record, event, first, second, third);
    }
}

// Up to three unsigned decimal numbers separated by commas; missing ones
// read as 0.
void ReadCounts(const char* text, int counts[3]) {
    const char* p = text != nullptr ? text : "";
    for (int i = 0; i < 3; ++i) {
        unsigned long n = 0;
        while (*p >= '0' && *p <= '9') {
            if (n < 100000000ul)
                n = n * 10 + static_cast<unsigned long>(*p - '0');
            ++p;
        }
        counts[i] = static_cast<int>(n);
        while (*p != '\0' && *p != ',')
            ++p;
        if (*p == ',')
            ++p;
    }
}

bool IsGuidText(const char* text) {
    unsigned char guid[kGUIDSize];
    return text != nullptr && std::strlen(text) == kGUIDTextSize - 1 && GUIDFromString(guid, text);
}

bool WebAddress(const char* text) {
    return text != nullptr && (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0);
}

}  // namespace

// ---- message waiting ------------------------------------------------------------

bool CallRecord::OnSS_MWIActivate(SService* service, const wchar_t* servedName, const char* servedDigits,
                                  BasicService basicService, const wchar_t* centreName, const char*,
                                  int messages) {
    if (basicService == H4507::BasicService::speech) {
        UString served(servedName != nullptr ? servedName : L"");
        UString centre(centreName != nullptr ? centreName : L"");
        TraceCR("OnSS_MWIActivate - basicService = speech servedName=%s, servedNum=%s, num=%d", Text(served),
                servedDigits != nullptr ? servedDigits : "", messages);
        TellMWI(this, "UPDATE USER MESSAGES", Text(served), Text(centre));
        UpdateMessages(served, centre);
    }
    if (service != nullptr)
        service->ReturnResult();
    return true;
}

void CallRecord::UpdateMessages(UString& mailboxName, UString& counts) {
    int numbers[3];
    ReadCounts(Text(counts), numbers);
    PhoneAppServices& app = App();
    {
        PALock lock("CallRecord::UpdateMessages");
        // The text gives all rows, new missed calls and new messages; each
        // goes to the count of its name.
        auto store = [&numbers](std::atomic<int>* to) {
            to[PhoneAppServices::kTotal] = numbers[0];
            to[PhoneAppServices::kNewMissed] = numbers[1];
            to[PhoneAppServices::kNewMessages] = numbers[2];
        };
        if (mailboxName == app.user_name) {
            store(app.messages);
        } else {
            for (PhoneAppServices::Mailbox& box : app.mailboxes) {
                if (box.guid.IsEmpty() || box.guid == kNoGuid || !(box.name == mailboxName))
                    continue;
                store(box.messages);
            }
        }
    }
    app.PostUpdateMessages();
}

bool CallRecord::OnSS_MWIDeactivate(SService* service, const wchar_t* servedName, const char*, BasicService,
                                    const wchar_t*, const char*) {
    UString served(servedName != nullptr ? servedName : L"");
    TraceCR("OnSS_MWIDectivate");
    TellMWI(this, "UPDATE USER MESSAGES", Text(served), "0,0,0");
    if (service != nullptr)
        service->ReturnResult();
    return true;
}

bool CallRecord::OnSS_MWIActivateRes(SService*) { return true; }
bool CallRecord::OnSS_MWIActivateErr(SService*) { return true; }

// ---- remote hold and retrieve -----------------------------------------------------

bool CallRecord::OnSS_RemoteHoldRes(SService*) { return OnRemHoldDone(); }

bool CallRecord::OnSS_RemoteHoldErr(SService*) {
    if (holdState == 1 || holdState == 4)
        holdState = 0;
    return true;
}

bool CallRecord::OnSS_RemoteRetrieveRes(SService*) { return OnRemRetrieveDone(); }

bool CallRecord::OnSS_RemoteRetrieveErr(SService*) {
    if (holdState == 3 || holdState == 5)
        holdState = 2;
    return true;
}

// ---- call transfer --------------------------------------------------------------

bool CallRecord::OnSS_CallTransferIdentifyRes(SService*, CTIdentifyRes& result) {
    if (trState != 1 || transfer_to == nullptr || !IsLive(transfer_to)) {
        TraceCR("OnSS_CallTransferIdentifyRes - invalid state (trState %d, transfer_to %p)", trState,
                static_cast<void*>(transfer_to));
        return true;
    }
    TraceCR("OnSS_CallTransferIdentifyRes - sending callTransferInitiate to call %p", static_cast<void*>(transfer_to));
    trState = 2;
    CTInitiateArg initiate(Field(result, H4502::CTIdentifyRes::callIdentity), nullptr, nullptr);
    transfer_to->Invoke(kInvokeNowCode, kCallTransferInitiate, H450Service::EncodeArg(initiate));
    return true;
}

bool CallRecord::OnSS_CallTransferIdentifyErr(SService*) {
    TraceCR("OnSS_CallTransferIdentifyErr");
    trState = 0;
    transfer_to = nullptr;
    return true;
}

// A notice that expects no answer; nothing to do.
bool CallRecord::OnSS_CallTransferComplete(SService*, CTCompleteArg&) { return true; }

// ---- park and pickup ------------------------------------------------------------

bool CallRecord::OnSS_CpRequestRes(SService*, CpRequestRes&) {
    cpState = 0;
    return true;
}

bool CallRecord::OnSS_CpRequestErr(SService*) {
    cpState = 0;
    PhoneAppServices& app = App();
    CallRecord* previous;
    {
        PALock lock("CallRecord::OnSS_CpRequestErr");
        previous = app.previousCall;
        app.previousCall = nullptr;
    }
    app.PostSetCurrent(previous, true, true);
    return true;
}

// ---- the maker's services ---------------------------------------------------------

bool CallRecord::OnSS_AutoRecord(SService* service, AutoRecordArg& arg) {
    const char* mandatory = Field(arg, ZV::AutoRecordArg::mandatory);
    autoRecordMode = std::atoi(mandatory);
    autoRecordName = Field(arg, ZV::AutoRecordArg::name);
    autoRecordNumber = Field(arg, ZV::AutoRecordArg::number);
    TraceCR("OnSS_AutoRecord %s,%s,%s (state=%d)", Text(autoRecordName), Text(autoRecordNumber), mandatory,
            static_cast<int>(state));
    TellMWI(this, "AUTO RECORD", Text(autoRecordNumber), mandatory);
    if (!IsRecording() && state == Connected && autoRecordMode != 5)
        StartRecording(autoRecordName, autoRecordNumber);
    Acknowledge(service);
    return true;
}

bool CallRecord::OnSS_OutOfOffice(SService* service, OutOfOfficeArg& arg) {
    const char* mode = Field(arg, ZV::OutOfOfficeArg::mode);
    {
        // The display update's look-ups copy the notice under the lock.
        PALock lock("CallRecord::OnSS_OutOfOffice");
        oooText = Field(arg, ZV::OutOfOfficeArg::message);
        oooCode = std::atoi(mode);
    }
    TellMWI(this, "OUT OF OFFICE", mode, Text(oooText));
    Acknowledge(service);
    return true;
}

bool CallRecord::OnSS_AccountCoding(SService* service, AccountCodingArg& arg) {
    TellMWI(this, "ACCOUNT CODING", Field(arg, ZV::AccountCodingArg::code), "");
    Acknowledge(service);
    App().PostRequireAccountCoding(true);
    return true;
}

bool CallRecord::OnSS_AutoConnectOnInbandSpeech(SService* service) {
    Acknowledge(service);
    return true;
}

bool CallRecord::OnSS_RingTune(SService* service, RingTuneArg& arg) {
    const char* tune = Field(arg, ZV::RingTuneArg::tune);
    ringTune = std::atoi(tune);
    TellMWI(this, "RING TUNE", tune, "");
    Acknowledge(service);
    return true;
}

// Only a web address is shown: a pushed text naming anything else (a file,
// a program's scheme) is dropped with a trace.
bool CallRecord::OnSS_PushURL(SService* service, PushURLArg& arg) {
    PhoneAppServices& app = App();
    UString address(Field(arg, ZV::PushURLArg::url));
    if (address.IsEmpty())
        address = app.homePage;
    UString expanded;
    app.ParseURL(expanded, address, false);
    if (!WebAddress(Text(expanded))) {
        TraceCR("OnSS_PushURL - %s is not an http or https address; not shown", Text(expanded));
    } else {
        app.PostURL(expanded, true);
        TellMWI(this, "FORCED WEB PAGE", Text(address), "");
    }
    Acknowledge(service);
    return true;
}

bool CallRecord::OnSS_ConfigurationChanges(SService* service, ConfigurationChangesArg& arg) {
    using F = ZV::ConfigurationChangesArg;
    std::string object = Field(arg, F::object);
    const char* guidText = Field(arg, F::guid);
    std::string flags = Field(arg, F::flags);
    TraceCR("OnSS_ConfigurationChanges %s,%s,%s", object.c_str(), guidText, flags.c_str());
    PhoneAppServices& app = App();
    if (object == "Phone") {
        app.PostUpdatePhone();
        TellMWI(this, "PHONE RECORD CHANGED", "", "");
    } else if (object == "User") {
        app.PostUpdateUser();
        TellMWI(this, "USER RECORD CHANGED", "", "");
    } else if ((object == "UpdateInfo" || object == "Note") && !IsGuidText(guidText)) {
        // The GUID goes into a directory filter and a search base.
        TraceCR("OnSS_ConfigurationChanges - the guid is not a GUID; ignored");
    } else if (object == "UpdateInfo") {
        UpdateInfo(guidText, flags == "all", Field(arg, F::remoteName), Field(arg, F::remoteNumber));
    } else if (object == "Note") {
        UString key("(GUID=");
        key += guidText;
        key += ")";
        bool callNote = flags == "CallRecord";
        NeedsLookupNote(key, callNote);
        TellMWI(this, "NOTE ADDED TO CALL", Text(key), callNote ? "1" : "0");
    }
    Acknowledge(service);
    return true;
}

void CallRecord::UpdateInfo(const char* newGuid, bool all, const char* remoteName, const char* remoteNumber) {
    {
        // The display update's look-ups copy the GUID text under the lock.
        PALock lock("CallRecord::UpdateInfo");
        guid = "GUID=";
        guid += newGuid;
    }
    if (!(confId == newGuid)) {
        TraceCR("UpdateInfo - number change from %s to %s CHANGE RECORDING INFO", Text(telephoneNumber), remoteNumber);
        confId = newGuid;
        if (IsRecording() && autoRecordMode != 5) {
            CallRecord* leg = nullptr;
            OSListIterator it(&conference);
            for (OSListObj* o; leg == nullptr && (o = it.Next()) != nullptr;) {
                auto* member = static_cast<CallRecord*>(o);
                if (member->recordingLeg && !member->freed.load())
                    leg = member;
            }
            if (leg != nullptr) {
                UString name(leg->cn);
                UString number(leg->telephoneNumber);
                StartRecording(name, number);
                StartRecording(name, number);
            }
        }
    }
    if (all) {
        NeedsLookupAll();
        TellMWI(this, "UPDATE ALL INFO", Text(guid), remoteName, remoteNumber);
    } else {
        NeedsLookupNotesAndHistory();
        TellMWI(this, "NOTE AND HISTORY AVAILABLE", Text(guid), "");
    }
}

// The login code is handed on, never written to the log.
bool CallRecord::OnSS_Login(SService* service, LoginArg& arg) {
    UString user(Field(arg, ZV::LoginArg::number));
    UString code(Field(arg, ZV::LoginArg::code));
    if (code.IsEmpty()) {
        std::string number = Text(user);
        size_t star = number.find('*');
        if (star != std::string::npos) {
            size_t end = number.find('#', star + 1);
            code = number.substr(star + 1, end == std::string::npos ? std::string::npos : end - star - 1).c_str();
            user = number.substr(0, star).c_str();
        }
    }
    TraceCR("OnSS_Login");
    App().PostPhoneLogin(user, code, true);
    Acknowledge(service);
    return true;
}

// The automatic answer, listen and conference services answer a call by
// themselves, so they are taken only from the PBX: on a call that the
// registered gatekeeper admitted.
bool CallRecord::AnswersByItself(const char* service) {
    if (admitted)
        return true;
    TraceCR("%s - the call was not admitted by the gatekeeper; ignored", service);
    return false;
}

bool CallRecord::OnSS_AutoConference(SService* service) {
    TellMWI(this, "AUTO CONFERENCE", "", "");
    Acknowledge(service);
    if (IndirectPartner || !AnswersByItself("OnSS_AutoConference"))
        return true;
    autoConference = true;
    if (state == Presented)
        SendConnect(false);
    else
        autoanswer = true;
    return true;
}

bool CallRecord::OnSS_AutoListen(SService* service) {
    Acknowledge(service);
    if (IndirectPartner || !AnswersByItself("OnSS_AutoListen"))
        return true;
    autoListen = true;
    TellMWI(this, "AUTO LISTEN", "", "");
    if (state == Presented)
        SendConnect(false);
    else
        autoanswer = true;
    return true;
}

bool CallRecord::OnSS_AutoAnswer(SService* service) {
    TraceCR("OnSS_AutoAnswer");
    TellMWI(this, "AUTO ANSWER", "", "");
    Acknowledge(service);
    if (IndirectPartner || !AnswersByItself("OnSS_AutoAnswer"))
        return true;
    if (state == Presented)
        SendConnect(true);
    else
        autoanswer = true;
    return true;
}

bool CallRecord::OnSS_ExtendedService(SService* service, ExtendedServiceArg& arg) {
    int alternative = arg.Choice();
    TraceCR("OnSS_ExtendedService - %s", APDU::GetExtendedServiceString(alternative));
    if (alternative != ZV::ExtendedServiceArg::startBlanking && alternative != ZV::ExtendedServiceArg::stopBlanking) {
        if (service != nullptr)
            service->ReturnError(kNotAvailable, nullptr);
        return true;
    }
    bool start = alternative == ZV::ExtendedServiceArg::startBlanking;
    CallRecord* target = bonded != nullptr ? bonded : this;
    std::vector<CallRecord*> legs{target};
    OSListIterator it(&target->conference);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        legs.push_back(static_cast<CallRecord*>(o));
    for (CallRecord* leg : legs) {
        if (leg == this)
            continue;
        TraceCR("OnSS_ExtendedService - Sending startBlanking to %p", static_cast<void*>(leg));
        ExtendedServiceArg copy(alternative, nullptr);
        leg->Invoke(kInvokeNowCode, MakerIdentity::OperationOid(kMakerExtendedService), H450Service::EncodeArg(copy));
        leg->blanking = start;
    }
    TellPartners([&](PartnerServerLink& link) {
        if (start)
            link.SendBlank(target);
        else
            link.SendUnblank(target);
    });
    App().PostUpdateDisplay(nullptr);
    Acknowledge(service);
    return true;
}

// ---- conference bonding ---------------------------------------------------------

void CallRecord::AutoBondConf(CallRecord* other) {
    TraceCR("AutoBondConf with %p", static_cast<void*>(other));
    if (!IsConferenced(false) && other != nullptr && other != this) {
        CallRecord* master = other->bonded != nullptr ? other->bonded : other;
        master->conference.Append(this);
        bonded = master;
        TellPartners([&](PartnerServerLink& link) { link.SendConfUpdate(this); });
        if (master->media != nullptr && media != nullptr)
            master->media->ConferenceAdd(media);
    }
    if (autoListen) {
        TraceCR("AutoBondConf - AutoListen - muting");
        if (media != nullptr)
            media->Mute(true);
    }
}

void CallRecord::AutoBondConf() {
    if (App().pots_partner != nullptr)
        return;
    std::vector<CallRecord*> bonding;
    CallRecord* current;
    {
        PALock lock("CallRecord::AutoBondConf");
        current = App().current_call;
        OSListIterator it(&call_records);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* record = static_cast<CallRecord*>(o);
            if (record->autoConference || record->autoListen)
                bonding.push_back(record);
        }
    }
    for (CallRecord* record : bonding)
        record->AutoBondConf(IsLive(current) ? current : nullptr);
}

// An invoke that expects an answer gets an empty result; one that expects
// none is not answered.
void CallRecord::Acknowledge(SService* service) {
    if (service == nullptr)
        return;
    bool expected = service->Oid() != nullptr ? ResponseExpected(service->Oid()) : ResponseExpected(service->code);
    if (expected)
        service->ReturnResult();
}
