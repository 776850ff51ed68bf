#pragma once
// H245Session: the H.245 control channel of one H.323 call, carried inside
// the call signalling (tunnelled) once both ends tunnel. This form carries
// the end of the session: it sends the call's endSessionCommand and user
// input, and reports the far end's endSessionCommand to the call; every
// other received message is logged and left alone, so that a call set up
// with fast start, or without media, runs from Setup to Release Complete.
// Capability exchange, master/slave determination, logical channels and the
// separate H.245 connection plug in here.
//
// Made and deleted by its call, on the call-control thread; it holds its
// call without owning it.

#include <atomic>

class H245Message;
class H323Call;
class OSBuf;
class OSIOAddress;

class H245Session {
public:
    // The state of the channel that carries the messages.
    enum LinkState : int { kIdle = 0, kConnecting = 1, kConnected = 2 };

    explicit H245Session(H323Call* call);
    ~H245Session();
    H245Session(const H245Session&) = delete;
    H245Session& operator=(const H245Session&) = delete;

    // The channel is up; null stands for the tunnel.
    int ConnectIndication(OSIOAddress* address);
    // The channel is gone; nothing more is sent.
    void CloseConnection();
    // One received message (its buffer passes here and is released).
    int Receive(OSBuf* buf);
    // Encodes the message and sends it over the channel: false (logged) when
    // there is no channel or it does not encode.
    bool Send(H245Message& message);
    // endSessionCommand, alternative disconnect.
    bool SendEndSession();
    // userInputIndication: alphanumeric, or extendedAlphanumeric when extended.
    bool SendUserInput(const char* digits, bool extended);

    LinkState linkState = kIdle;
    H323Call* call;

    // Above 0 traces; 2 and more also every message sent and received.
    static std::atomic<int> msgTrace;
};
