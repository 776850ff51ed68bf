#pragma once
// PhoneAppCallPage: the call page's view of the program's phone application
// (CallPagePhone over CPhoneApp). The calls are copied under PALock, only
// from records still in the live list; messages to the current call go
// through CallRecord::PostCallMessage; notes are added through a directory
// session of their own with the default account.
//
// Threads: the interface thread only. Ownership: owns nothing; the phone
// application outlives it.

#include "app/desktop/CallPagePhone.h"

class CallRecord;
class CPhoneApp;

class PhoneAppCallPage : public CallPagePhone {
public:
    explicit PhoneAppCallPage(CPhoneApp& app);

    CallPageCall CurrentCall() override;
    std::vector<CallPageCall> Calls() override;
    int CurrentCallRow() override;
    void MakeCurrent(int row) override;
    void HoldCurrent() override;
    void SwitchCall() override;
    bool PostToCurrent(CallMsg::MsgId id, const std::string* first, const std::string* second) override;
    void MarkBlindTransfer() override;
    void ServeLookups(const std::function<void()>& onNewNote) override;

    bool IsWrapUp() override;
    int CutState() override;
    int VmMode() override;
    int UserClass() override;
    int ContactMode() override;
    std::string UserName() override;
    std::string UserNumber() override;
    bool RedialArmed() override;
    uint32_t NowMs() override;
    std::string DirResultGuid(int row) override;

    void PageNext(int page) override;
    void PagePrevious() override;
    void PhoneIdle() override;
    void PhoneDial() override;
    void WrapUpDone(int code, int seconds) override;
    void RestoreCall() override;
    void AnswerAudio() override;
    void ToggleMute() override;
    void TakeDialNumber() override;
    void MsgsInit() override;
    void DirInit() override;
    void VmInit() override;
    void RedialInit() override;
    void VmForwardInit() override;
    bool AddNote(const std::string& dn, const std::string& dateTime, const std::string& comment,
                 std::string& why) override;

    // The call's copy; PALock held by the caller.
    static CallPageCall Copy(CallRecord* record);
    // The number the dial page starts from: the call's, "" without a live
    // one; PALock held by the caller.
    static std::string DialNumberOf(CallRecord* record);

private:
    // The record at row of the global list; PALock held.
    CallRecord* RecordAt(int row);
    // An operation the phone application does not offer yet: logged.
    void NotYet(const char* what);

    CPhoneApp& app_;
};
