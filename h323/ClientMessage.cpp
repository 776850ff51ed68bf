/*
 * Frees what a queued call event still holds and names event types for traces.
 */
#include "h323/ClientMessage.h"

#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MSCaps.h"

// A handler that takes a payload must null its pointer here, or it is freed twice.
ClientMessage::~ClientMessage() {
    if (message != nullptr)
        message->Free();
    delete caps;
    if (service != nullptr)
        service->Free();
}

const char* ClientMessage::TypeName(int type) {
    // Indexed by the Type value, so the order must follow the enumeration: 7 gives CAPS, while -1
    // and 22 fall outside.
    static const char* const kNames[] = {
        "SETUP",     "SETUPACK",   "PROCEEDING", "ALERTING",    "PROGRESS",       "CONNECT",
        "RELEASE",   "CAPS",       "MSD",        "MSDACK",      "OLC",            "OLCACK",
        "OLCREJ",    "CLC",        "PAUSEDONE",  "RESUMEDONE",  "STARTCHANS",     "REMHOLDDONE",
        "REMRETRIEVEDONE", "TRANSFERIDDONE", "TRANSFERDONE", "H450SERVICE",
    };
    constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
    return type >= 0 && type < kCount ? kNames[type] : "???";
}
