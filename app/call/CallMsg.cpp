/*
 * Maps message ids to log names by position: the table must stay in MsgId order, entries 21 to 25
 * name unused ids, and Name checks the range before reading.
 */
#include "app/call/CallMsg.h"

const char* const msgid_string[CallMsg::kNames] = {
    "Dial",         "DialDigits",      "DialName",   "Hold",      "Retrieve",  "Delete",    "Answer",
    "Reject",       "Disconnect",      "Transfer",   "Park",      "Pickup",    "WrapUpDone", "SendToVoicemail",
    "Record",       "Conference",      "AccountCode", "CompleteCutThru", "ToneComplete", "MCIDRequest", "Blank",
    "Unknown 1",    "Unknown 2",       "Unknown 3",  "Unknown 4", "Unknown 5",
};

const char* CallMsg::Name(int id) {
    if (id < 0 || id >= kNames)
        return "???";
    return msgid_string[id];
}
