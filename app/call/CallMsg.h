#pragma once
// CallMsg: one user operation addressed to one call record (dial, hold,
// answer and so on), with its arguments. Messages come from the record
// pool of CallRecord (a fixed number made at start-up, never more) and are
// either in that pool or on exactly one record's queue or the global
// queue; both are touched only under PALock. The call-control thread runs
// the operation and puts the message back.

#include "common/UString.h"
#include "kernel/OSLink.h"

class CallRecord;

class CallMsg : public OSLinkListObj {
public:
    enum MsgId : int {
        Dial = 0,
        DialDigits = 1,
        DialName = 2,
        Hold = 3,
        Retrieve = 4,
        Delete = 5,
        Answer = 6,
        Reject = 7,
        Disconnect = 8,
        Transfer = 9,
        Park = 10,
        Pickup = 11,
        WrapUpDone = 12,
        SendToVoicemail = 13,
        Record = 14,
        Conference = 15,
        AccountCode = 16,
        CompleteCutThru = 17,
        ToneComplete = 18,
        MCIDRequest = 19,
        Blank = 20,
        // Ids from here to the end of the name table carry no operation.
        FirstUnused = 21,
    };
    static constexpr int kNames = 26;

    // The log name of an id; "???" outside the table.
    static const char* Name(int id);

    // A message leaves the program only with its pool.
    void Free() override { delete this; }

    MsgId id = Dial;
    UString a;
    UString b;
    UString c;
    int n = 0;
    CallRecord* other = nullptr;
};

// The log names of the ids, "Dial" to "Unknown 5".
extern const char* const msgid_string[CallMsg::kNames];
