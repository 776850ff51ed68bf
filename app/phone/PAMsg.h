#pragma once
// PAMsg: one piece of work for the interface thread, posted by any thread
// through the phone application's Post operations and run there by
// CPhoneApp::ProcessMsgs. It names one of 37 kinds with up to three words
// and ten texts.
//
// Made on the heap by its poster, owned by the phone application's queue
// while queued and deleted by ProcessMsgs once its handler ran. A call
// record or busy-lamp item it names is not owned: it belongs to the
// call-control core or the busy-lamp store and may be gone by the time the
// message runs. A record is therefore carried with its identity (the
// record's local id), and the handler takes it only while the core still
// holds a record of that address and identity.

#include "common/UString.h"
#include "kernel/OSLink.h"

#include <cstdint>

class CallRecord;

class PAMsg : public OSLinkListObj {
public:
    enum MsgId : int {
        None = 0,
        DisplayMessage = 1,
        DialDigit = 2,
        HookChange = 3,
        NewInput = 4,
        FlashHook = 5,
        UpdateDisplay = 6,
        UpdateMessages = 7,
        UpdateBlf = 8,
        UpdateAllMessages = 9,
        UpdateAllMessagesDone = 10,
        DirListDone = 11,
        InfoListDone = 12,
        SetAudioState = 13,
        ResetSpeakerState = 14,
        URL = 15,
        BrowserInfo = 16,
        SetCurrent = 17,
        CallAudioState = 18,
        CallState = 19,
        CallSignal = 20,
        CallDialled = 21,
        WrapUpTimeout = 22,
        WrapUpDone = 23,
        UpdatePhone = 24,
        UpdateUser = 25,
        PhoneLogin = 26,
        PhoneIdle = 27,
        RequireAccountCoding = 28,
        SetLNR = 29,
        RasUnregistered = 30,
        RasRegistered = 31,
        RasDiscovered = 32,
        UpdatePartner = 33,
        ActionSpeedDial = 34,
        RxWrapUpDone = 35,
        Transfer = 36,
        // What the hot-desk search found for the interface thread: the
        // user's GUID and the proxy address (texts 0 and 1).
        HotDeskFound = 37,
    };
    static constexpr int kKinds = 37;
    static constexpr int kTexts = 10;

    PAMsg() = default;
    explicit PAMsg(MsgId kind) : kind(kind) {}
    ~PAMsg() override = default;
    void Free() override { delete this; }

    // Words 0 and 1 as a call record with its identity; nothing else is
    // kept in a word that carries a record.
    void SetRecord(int word, CallRecord* record);
    // The record of word 0 or 1 while the core still holds it (live or ended
    // but not yet deleted), else null; HasRecord says whether one was given.
    CallRecord* Record(int word) const;
    bool HasRecord(int word) const { return word >= 0 && word < 2 && records[word] != nullptr; }
    // The address a record word was given, to be compared and never followed.
    const void* Address(int word) const { return word >= 0 && word < 2 ? records[word] : nullptr; }

    // A short name of a kind for traces; "?" outside 1 to 37.
    static const char* Name(int kind);

    MsgId kind = None;
    // Pointers (a busy-lamp item), numbers and flags, per kind.
    intptr_t arg0 = 0;
    intptr_t arg1 = 0;
    intptr_t arg2 = 0;
    UString text[kTexts];

private:
    CallRecord* records[2] = {nullptr, nullptr};
    uint32_t recordIds[2] = {0, 0};
};
