#pragma once
// The partner server as a test plays it towards the station's partner
// client: one listener on a free port of 127.0.0.1, the connection it
// accepts, text lines before the switch to binary frames and frames after
// it. Every wait is bounded; only a failure waits the whole bound.

#include "tests/network/SocketTestSupport.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class ScriptedPartnerServer {
public:
    static constexpr int kReplyMs = 60000;
    // The server's answer to a login, as the client reads it.
    static const char* const kLoggedInAs;

    unsigned short Port() const { return listener.Port(); }
    // Takes the client's connection; false when none came.
    bool Accept();
    // Takes the connection, answers the client's LOGIN, and switches to
    // binary frames when the client asks; false when a step did not come.
    bool AcceptBinary();

    void Send(const std::string& bytes);
    // A text line in a frame of type 0 (binary mode).
    void SendLine(const std::string& line) { Send(Framed(0, line)); }
    void SendFrame(int type, const std::string& payload) { Send(Framed(type, payload)); }
    static std::string Framed(int type, const std::string& payload);

    // The next text-mode line without its LF; "" when none comes.
    std::string Line();
    // The next frame as its type and payload; type -1 when none comes.
    std::pair<int, std::string> Frame();
    // The next frame of the type, skipping others; "" when none comes.
    std::string FrameOf(int type);
    // Sends KEEPALIVE framed and collects the frames of the type that come
    // before its answer, so that everything sent before has been handled;
    // false when the answer did not come.
    bool Handled(int type, std::vector<std::string>& frames);
    bool Handled() {
        std::vector<std::string> ignored;
        return Handled(0, ignored);
    }
    // Whether the client ends the connection.
    bool Closed();
    // Ends the connection from the server's side; Accept takes the next.
    void Drop();

private:
    std::string Bytes(size_t n);
    bool More();

    PlainSocket listener = PlainSocket::Listener();
    std::unique_ptr<PlainSocket> connection;
    std::string pending;
    bool closedSeen = false;
};
