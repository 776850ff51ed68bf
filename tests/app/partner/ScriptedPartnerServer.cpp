/*
 * Plays the server end of a partner connection from a test's script. Received bytes collect in one
 * buffer, pending, from which Line cuts text at line feeds and Frame cuts by header, so bytes that
 * arrive early survive the switch from text to frames. Accept has to succeed before reads yield
 * data; without a connection they come back empty and Send does nothing. Accept and Drop both
 * clear the buffer and the closed flag, so one connection's leftovers cannot reach the next.
 */
#include "tests/app/partner/ScriptedPartnerServer.h"

#include "app/partner/PCPartnerFramer.h"

#include <poll.h>
#include <sys/socket.h>

const char* const ScriptedPartnerServer::kLoggedInAs =
    "LOGGED IN AS,\"GUID=u1\",\"Anna\",\"9753\",\"127.0.0.1\",\"cn=1,GUID=p1\",\"desk\",1.0,TYX60,GUID=c1\n";

void ScriptedPartnerServer::Drop() {
    connection.reset();
    pending.clear();
    closedSeen = false;
}

bool ScriptedPartnerServer::Accept() {
    pending.clear();
    closedSeen = false;
    connection = std::make_unique<PlainSocket>(listener.Accept());
    return connection->fd() >= 0;
}

bool ScriptedPartnerServer::AcceptBinary() {
    if (!Accept() || Line().rfind("LOGIN,", 0) != 0)
        return false;
    Send(kLoggedInAs);
    if (Line() != "BINARY")
        return false;
    Send("BINARY\n");
    return Frame() == std::make_pair(0, std::string("BLFSTART\n"));
}

void ScriptedPartnerServer::Send(const std::string& bytes) {
    if (connection != nullptr)
        connection->SendAll(bytes);
}

std::string ScriptedPartnerServer::Framed(int type, const std::string& payload) {
    unsigned char head[PCPartnerFramer::kHeader];
    PCPartnerFramer::Header(head, type, payload.size());
    return std::string(reinterpret_cast<char*>(head), sizeof head) + payload;
}

std::string ScriptedPartnerServer::Line() {
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        if (!More())
            return "";
    }
}

std::pair<int, std::string> ScriptedPartnerServer::Frame() {
    const std::string head = Bytes(PCPartnerFramer::kHeader);
    if (head.size() != PCPartnerFramer::kHeader || head[0] != '\x03')
        return {-1, head};
    // The length is two bytes, high byte first: 0x01 0x02 gives 258. The unsigned casts keep a
    // byte of 0x80 or more from turning negative.
    const size_t n =
        static_cast<size_t>(static_cast<unsigned char>(head[2])) << 8 | static_cast<unsigned char>(head[3]);
    return {static_cast<unsigned char>(head[1]), Bytes(n)};
}

std::string ScriptedPartnerServer::FrameOf(int type) {
    for (int i = 0; i < 1000; ++i) {
        const auto frame = Frame();
        if (frame.first < 0)
            return "";
        if (frame.first == type)
            return frame.second;
    }
    return "";
}

bool ScriptedPartnerServer::Handled(int type, std::vector<std::string>& frames) {
    // The caller relies on order: frames ahead of KEEPALIVEOK in the stream are examined before
    // the loop returns true.
    SendLine("KEEPALIVE\n");
    for (int i = 0; i < 1000; ++i) {
        const auto frame = Frame();
        if (frame.first < 0)
            return false;
        if (frame.first == 0 && frame.second == "KEEPALIVEOK\n")
            return true;
        if (frame.first == type)
            frames.push_back(frame.second);
    }
    return false;
}

bool ScriptedPartnerServer::Closed() {
    // Unread data is drained first, since the end shows up behind it. A silent client makes More
    // time out without setting closedSeen, so the result is then false.
    while (More()) {
    }
    return closedSeen;
}

std::string ScriptedPartnerServer::Bytes(size_t n) {
    while (pending.size() < n) {
        // Bytes already received stay in pending when the rest does not come.
        if (!More())
            return "";
    }
    std::string bytes = pending.substr(0, n);
    pending.erase(0, n);
    return bytes;
}

bool ScriptedPartnerServer::More() {
    if (closedSeen || connection == nullptr || connection->fd() < 0)
        return false;
    char bytes[4096];
    pollfd p{connection->fd(), POLLIN, 0};
    if (poll(&p, 1, kReplyMs) <= 0)
        return false;
    const ssize_t n = recv(connection->fd(), bytes, sizeof bytes, 0);
    if (n <= 0) {
        closedSeen = true;
        return false;
    }
    pending.append(bytes, static_cast<size_t>(n));
    return true;
}
