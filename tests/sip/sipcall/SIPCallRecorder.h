#pragma once
// A call record as the SIP call tests see it: a client that writes every
// up-call and queued event of its bound SIP call as one line ("Proceeding",
// "Alerting", "Progress media", "Connect 127.0.0.2:6000", "Caps", "MSD",
// "Release 1010", "SetupAck", "Reroute digits 2001", "Invoke 7", "Reject 514",
// "Deleted"). Events come
// on the stack's thread; the test reads and waits for them on its own.

#include "h323/APDU.h"
#include "h323/CallReroutingArg.h"
#include "h323/EndpointAddress.h"
#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MSCaps.h"
#include "h323/PickrequArg.h"
#include "h323/Q931Message.h"
#include "h323/tables/H4503_module.h"
#include "h323/tables/H4505_module.h"
#include "kernel/OSBuf.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class SIPCallRecorder : public H323Client {
public:
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Waits (a guard only) until an event equal to text has come.
    bool WaitFor(const std::string& text, int ms = 30000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const std::string& e : events_)
                if (e == text)
                    return true;
            return false;
        });
    }
    bool WaitForPrefix(const std::string& text, int ms = 30000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const std::string& e : events_)
                if (e.rfind(text, 0) == 0)
                    return true;
            return false;
        });
    }

    // The calling and called numbers of the last set-up, "calling>called".
    std::string Numbers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return numbers_;
    }
    // The groups of the last set-up's capability set beyond audio: "video
    // <far end's port>" or "modem <far end's port>" each, space-separated.
    std::string SetupMedia() {
        std::lock_guard<std::mutex> lock(mutex_);
        return setupMedia_;
    }

    // An incoming call: where the far end's media go (the reverse
    // address).
    bool OnSetup(H323Message& setup, MSCaps* caps) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            numbers_ = Digits(setup, Q931Message::CallingPartyNumberIE) + ">" +
                       Digits(setup, Q931Message::CalledPartyNumberIE);
            setupMedia_.clear();
            for (int g = 1; caps != nullptr && g < caps->GroupCount(); ++g) {
                MSCapsGroup* group = caps->GetGroup(g);
                const MSCap* first = group->GetCap(0);
                const bool video = first != nullptr && first->videoTag != -1;
                setupMedia_ += std::string(setupMedia_.empty() ? "" : " ") + (video ? "video " : "modem ") +
                               (group->reverse != nullptr ? std::to_string(group->reverse->rtp.Port()) : "-");
            }
        }
        MSCapsGroup* audio = caps != nullptr ? caps->GetGroup(0) : nullptr;
        if (audio == nullptr || audio->reverse == nullptr)
            return Record("Setup");
        char text[16];
        return Record("Setup " + std::string(audio->reverse->rtp.AddressStr(text)) + ":" +
                      std::to_string(audio->reverse->rtp.Port()));
    }
    bool OnSetupAck(H323Message&) override { return Record("SetupAck"); }
    bool OnSignal(char* digits, int duration) override {
        return Record("Signal " + std::string(digits) + " " + std::to_string(duration));
    }
    bool OnProceeding(H323Message&, MSCaps*) override { return Record("Proceeding"); }
    bool OnAlerting(H323Message&, MSCaps*) override { return Record("Alerting"); }
    bool OnProgress(H323Message&, MSCaps* caps) override { return Record(caps != nullptr ? "Progress media" : "Progress"); }
    // "Connect" and the far end's audio address, then each further group
    // of the far end's media ("video" or "modem" and its address).
    bool OnConnect(H323Message&, MSCaps* caps) override {
        MSCapsGroup* audio = caps != nullptr ? caps->GetGroup(0) : nullptr;
        if (audio == nullptr || audio->forward == nullptr)
            return Record("Connect");
        std::string event = "Connect " + Address(audio->forward->rtp);
        for (int g = 1; g < caps->GroupCount(); ++g) {
            MSCapsGroup* group = caps->GetGroup(g);
            const MSCap* first = group->GetCap(0);
            const bool video = first != nullptr && first->videoTag != -1;
            event += std::string(video ? " video " : " modem ") +
                     (group->forward != nullptr ? Address(group->forward->rtp) : std::string("-"));
        }
        return Record(event);
    }
    bool OnRelease(H323Message& message) override {
        return Record("Release " + std::to_string(message.GetReason().GetReason()));
    }
    bool OnCallDeleted() override { return Record("Deleted"); }
    // "Caps", with the number of groups when there is more than one.
    bool OnCaps(MSCaps* caps) override {
        const int groups = caps != nullptr ? caps->GroupCount() : 0;
        delete caps;
        return Record(groups > 1 ? "Caps " + std::to_string(groups) : std::string("Caps"));
    }
    bool OnMSD(unsigned, unsigned) override { return Record("MSD"); }
    bool OnMSDAck(unsigned decision) override { return Record("MSDAck " + std::to_string(decision)); }
    bool OnRemHoldDone() override { return Record("RemHoldDone"); }
    bool OnRemRetrieveDone() override { return Record("RemRetrieveDone"); }
    bool OnPauseDone() override { return Record("PauseDone"); }
    bool OnResumeDone() override { return Record("ResumeDone"); }
    // The channel events ("StartChannels", "OLC") only when asked for.
    bool recordChannels = false;
    bool OnStartChannels() override { return recordChannels && Record("StartChannels"); }
    bool OnOpenLogicalChannel(MSA* msa) override {
        delete msa;
        return recordChannels && Record("OLC");
    }
    // "Reroute ..." for a rerouting, "Diversion <counter> <reason>
    // <number>" for the second diverting-leg information, "Pickup
    // <picking-up number> <name> <extension> <extension id> <position>"
    // for a pickup request (-1: no position), "Reject <problem>" for a
    // reject, "Error <invoke id> <error code>" for a return error, "Invoke
    // <opcode>" for another invoke, "Service" for others.
    bool OnService(H450Service& service) override {
        auto* apdu = static_cast<APDU*>(service.apdus.FirstObject());
        if (apdu != nullptr && apdu->argument != nullptr && apdu->code == APDU::DivertingLegInformation2)
            return RecordDiversion(apdu);
        if (apdu != nullptr && apdu->argument != nullptr && apdu->code == APDU::Pickrequ)
            return RecordPickup(apdu);
        if (apdu != nullptr && apdu->type == APDU::reject)
            return Record("Reject " + std::to_string(static_cast<int>(apdu->problem)));
        if (apdu != nullptr && apdu->type == APDU::returnError)
            return Record("Error " + std::to_string(apdu->invokeId) + " " + std::to_string(apdu->code));
        if (apdu != nullptr && apdu->type == APDU::invoke && apdu->code != 19)
            return Record("Invoke " + std::to_string(apdu->code));
        if (apdu == nullptr || apdu->argument == nullptr || apdu->code != 19)
            return Record("Service");
        CallReroutingArg arg(apdu->argument);
        EndpointAddress called(arg[H4503::CallReroutingArg::calledAddress]);
        if (const char* digits = called.DialedDigits(0))
            return Record(std::string("Reroute digits ") + digits);
        std::string id;
        if (const wchar_t* name = called.H323ID(0))
            for (; *name != 0; ++name)
                id += static_cast<char>(*name);
        return Record("Reroute id " + id);
    }

private:
    static std::string Narrow(const wchar_t* text) {
        std::string out;
        for (; text != nullptr && *text != 0; ++text)
            out += static_cast<char>(*text);
        return out;
    }
    static std::string Text(const char* text) { return text != nullptr ? text : ""; }
    // The digits of a Q.931 number element (after its type octet, and its
    // presentation octet when the type octet leaves room for one).
    static std::string Digits(H323Message& message, int element) {
        const Asn& number = message.Get(element);
        const unsigned char* p = number.Bytes();
        const int skip = p != nullptr && number.Length() > 0 && (p[0] & 0x80) == 0 ? 2 : 1;
        return p != nullptr && number.Length() > skip
                   ? std::string(reinterpret_cast<const char*>(p) + skip, number.Length() - skip)
                   : std::string();
    }
    bool RecordDiversion(APDU* apdu) {
        DivertingLegInformation2Arg arg(apdu->argument);
        EndpointAddress from(arg[H4503::DivertingLegInformation2Arg::originalCalledNr]);
        return Record("Diversion " + std::to_string(arg[H4503::DivertingLegInformation2Arg::diversionCounter].Number()) +
                      " " + std::to_string(arg[H4503::DivertingLegInformation2Arg::diversionReason].Number()) + " " +
                      Text(from.DialedDigits(0)));
    }
    bool RecordPickup(APDU* apdu) {
        PickrequArg arg(apdu->argument);
        EndpointAddress picking(arg[H4505::PickrequArg::picking_upNumber]);
        EndpointAddress retrieve(arg[H4505::PickrequArg::retrieveAddress]);
        const Asn& position = arg[H4505::PickrequArg::parkPosition];
        return Record("Pickup " + Text(picking.DialedDigits(0)) + " " + Narrow(picking.H323ID(0)) + " " +
                      Text(retrieve.DialedDigits(0)) + " " + Narrow(retrieve.H323ID(0)) + " " +
                      std::to_string(position.IsNull() ? -1 : position.Number()));
    }

    static std::string Address(SockAddr& address) {
        char text[16];
        return std::string(address.AddressStr(text)) + ":" + std::to_string(address.Port());
    }

    bool Record(const std::string& event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::string numbers_;
    std::string setupMedia_;
};
