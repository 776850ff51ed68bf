#pragma once
// CallMessage: the tag every signalling message carries, saying which
// protocol it belongs to, so that a call client given one can turn it back
// into the message it is part of (a Q931Message, H323Message, H245Message or
// RasMessage). A plain base without virtual operations; it lives and dies
// with the message it is part of.

#include <cstdint>

class CallMessage {
public:
    enum Kind : int32_t {
        KindQ931 = 0,  // Q931Message
        KindH225 = 1,  // H323Message, H.225.0 call signalling
        KindH245 = 2,  // H245Message
        KindRas = 3,   // RasMessage
    };

    explicit CallMessage(Kind kind) : kind(kind) {}
    Kind GetKind() const { return kind; }

    Kind kind;
};
