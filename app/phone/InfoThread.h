#pragma once
// InfoThread: the phone application's presence task, which polls the
// directory for the people behind the speed dials and for the person
// selected on the directory page: whether each is registered and located on
// a module that answers, their directory settings, the calls of every
// module visited and, when asked, their message counts. A poll runs when
// the task's timer fires (1 s after start, 3 s after each hand-over, 1 ms
// after a selection); it builds its lists without any lock and only swaps
// the finished ones in under the task lock, and the interface thread then
// takes them (CPhoneApp::OnInfoListDone).
//
// The speed-dial numbers are copied under PAMsgLock and searched after it
// is released, so the interface thread's messages never wait for the
// directory. Every directory request is bounded by the directory client's
// own time-outs. Stopping sets the stop flag, wakes the thread and joins it;
// a poll under way ends at its next directory request.
//
// Made at start-up and stopped at shut-down by the phone application, which
// owns it. The lock guards the selection, the pending and shown lists; the
// shown ones change only on the interface thread, which reads them without
// it. The timer belongs to the task's thread.

#include "app/phone/InfoResult.h"
#include "app/phone/PhoneTask.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"
#include "kernel/OSLink.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class CPhoneApp;
class LDAPSession;
class OSObj;
class OSTimerTrigger;

class InfoThread final : public PhoneTask {
public:
    static constexpr unsigned long kFirstPollMs = 1000;
    static constexpr unsigned long kPollMs = 3000;
    static constexpr unsigned long kSelectionMs = 1;

    explicit InfoThread(CPhoneApp& app);
    ~InfoThread() override;
    // Logs "InfoThread::Stop", then stops the task.
    void Stop();

    // Interface thread: the speed dials were read again (the next poll looks
    // their people up again, below the company of the suffix); the person
    // selected on the directory page (empty for none), polled 1 ms later.
    void SpeedDialsChanged(const char* companySuffix);
    void Select(const char* guid);
    // Arms the poll timer for ms from now; any thread.
    void Arm(unsigned long ms);
    // Interface thread, the hand-over: the pending lists become the shown
    // ones.
    void TakeResults();

    // One poll, on the task's thread.
    void InfoFetch();
    static void _Trigger(OSObj*, void*, unsigned long);

    std::mutex& Lock() { return lock_; }

    // Shown: of InfoResult, owned; the calls of the modules visited, and the
    // contact-centre statistics row (never filled), or null.
    OSIndirectList results{1};
    LDAPTable* calls = nullptr;
    LDAPRow* statsRow = nullptr;

private:
    struct Found;
    void ThreadStarted() override;
    void ThreadEnding() override;
    void RebuildSpeedDialRows(LDAPSession& session);
    void ReadPeople(LDAPSession& session, const std::vector<LDAPRow>& rows, Found& found);
    void VisitModule(LDAPSession& session, const std::string& module, Found& found, bool countMessages);
    void Publish(Found& found);
    void Swap(Found& found);
    void PublishNothing();

    CPhoneApp& app_;
    std::mutex lock_;
    std::string selectedGuid_;
    std::string companySuffix_;
    std::atomic<bool> speedDialsChanged_{false};
    // The people behind the speed dials ("GUID", "objectclass", "cn" and
    // the speed dial's "number"); the task's thread only.
    std::vector<LDAPRow> speedDialRows_;
    // Pending, under the lock.
    OSIndirectList pendingResults_{1};
    LDAPTable* pendingCalls_ = nullptr;
    LDAPRow* pendingStatsRow_ = nullptr;
    std::atomic<OSTimerTrigger*> timer_{nullptr};
    std::atomic<unsigned long> armBeforeStart_{kFirstPollMs};
};
