/*
 * Captures TCP frames on the loopback and measures how long a call's Connect takes to follow its
 * Setup. The constructor prepares a packet socket and starts a thread in Run, which stamps each
 * frame and hands it to Parse; the Setup and Connect messages found there go into messages_ under
 * mutex_. SetupToConnectMs waits on arrived_ and searches that list through Find. A failed set-up
 * leaves its reason in failure_ and starts no thread.
 */
#include "bench/app/SignallingCapture.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t kSetup = 0x05;
constexpr uint8_t kConnect = 0x07;
constexpr size_t kEthernet = 14;  // the loopback's frames carry an Ethernet header

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

// Uses the real-time clock because the kernel's SO_TIMESTAMPNS stamps do, which lets a start time
// taken here be compared with captured messages.
int64_t SignallingCapture::NowNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

SignallingCapture::SignallingCapture() {
    fd_ = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd_ < 0) {
        failure_ = std::string("packet socket: ") + std::strerror(errno);
        return;
    }
    // IPv4 TCP only: the RTP of the calls stays out of this process.
    sock_filter code[] = {
        {0x28, 0, 0, 12},          // ldh [12]        ethertype
        {0x15, 0, 3, ETH_P_IP},    // jeq IPv4
        {0x30, 0, 0, 23},          // ldb [23]        IP protocol
        {0x15, 0, 1, IPPROTO_TCP}, // jeq TCP
        {0x06, 0, 0, 0xFFFF},      // ret whole frame
        {0x06, 0, 0, 0},           // ret drop
    };
    // Jumps count from the next instruction: a wrong ethertype skips 3 and a wrong protocol skips
    // 1, both landing on the drop. Offset 23 is the 14-byte Ethernet header plus 9 into the IP
    // header.
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    const int on = 1;
    // The chain stops at the first failure, so errno still belongs to the call that failed.
    if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 || !Hook(true) || pipe(stopPipe_) != 0) {
        failure_ = std::string("packet socket set-up: ") + std::strerror(errno);
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

SignallingCapture::~SignallingCapture() {
    // The thread must be joined before the descriptors are closed, since Run polls them.
    Stop();
    for (int fd : {fd_, stopPipe_[0], stopPipe_[1]})
        if (fd >= 0)
            close(fd);
}

bool SignallingCapture::Hook(bool on) {
    // Protocol 0 unhooks a bound packet socket; binding it again hooks it in.
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = on ? htons(ETH_P_ALL) : 0;
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    return bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

// Only the delivery of frames stops; the thread stays asleep in poll, and calls made meanwhile are
// not recorded.
void SignallingCapture::Pause() {
    if (fd_ >= 0 && !Hook(false))
        failure_ = std::string("packet socket pause: ") + std::strerror(errno);
}

void SignallingCapture::Resume() {
    if (fd_ >= 0 && !Hook(true))
        failure_ = std::string("packet socket resume: ") + std::strerror(errno);
}

void SignallingCapture::Stop() {
    // Not joinable means the set-up failed or the thread was already joined, so a repeated call
    // does nothing.
    if (!thread_.joinable())
        return;
    // The poll in Run has no timeout; this byte is what wakes it, and its value is not looked at.
    const char byte = 0;
    (void)!write(stopPipe_[1], &byte, 1);
    thread_.join();
}

void SignallingCapture::Run() {
    uint8_t frame[65536];
    alignas(cmsghdr) char control[256];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        sockaddr_ll from{};
        iovec io{frame, sizeof frame};
        // Rebuilt for each frame because recvmsg overwrites the name and control lengths with what
        // it used.
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        // Without MSG_DONTWAIT, a wake-up that brings no frame would block here, where the stop
        // pipe goes unnoticed.
        const ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        // The loopback shows every frame twice: going out and coming in.
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        // A fallback: the kernel's stamp replaces it below, and does not include the delay until
        // this thread ran.
        int64_t ns = NowNs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                timespec t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
            }
        Parse(frame, static_cast<size_t>(n), ns);
    }
}

// Ethernet, IPv4, TCP, then one or more TPKTs each holding a Q.931 message:
// protocol discriminator 8, a call reference of length 2, the type.
void SignallingCapture::Parse(const uint8_t* frame, size_t length, int64_t ns) {
    if (length < kEthernet + 20)
        return;
    const uint8_t* ip = frame + kEthernet;
    // The IP total length cuts off any padding, and the captured length bounds it: a 60-byte frame
    // with a total length of 40 gives min(40, 46) = 40.
    const size_t ipLength = std::min<size_t>(Be16(ip + 2), length - kEthernet);
    const size_t ipHeader = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP || ipHeader < 20 || ipLength < ipHeader + 20)
        return;
    const uint8_t* tcp = ip + ipHeader;
    const size_t tcpHeader = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (tcpHeader < 20 || ipLength < ipHeader + tcpHeader)
        return;
    const uint8_t* p = tcp + tcpHeader;
    size_t left = ipLength - ipHeader - tcpHeader;
    // Nine bytes are the TPKT header of 4 and the message up to its type. Requiring that much of
    // each length also makes the loop advance, and the check against left keeps the subtraction
    // from wrapping.
    while (left >= 4 + 5 && p[0] == 3 && p[1] == 0) {
        const size_t tpkt = Be16(p + 2);
        if (tpkt < 4 + 5 || tpkt > left)
            break;
        const uint8_t* q931 = p + 4;
        if (q931[0] == 0x08 && (q931[1] & 0x0F) == 2 && (q931[4] == kSetup || q931[4] == kConnect)) {
            // The top bit of the call reference tells which side sent it; masked off, 0x8012 and
            // 0x0012 are the same call.
            Message message{ns, Be32(ip + 12), Be32(ip + 16), static_cast<uint16_t>(Be16(q931 + 2) & 0x7FFF),
                            q931[4]};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(message);
            }
            arrived_.notify_all();
        }
        p += tpkt;
        left -= tpkt;
    }
}

// The caller must hold mutex_. The first matching Setup decides: if it has no Connect yet the
// result is -1, even when a later Setup has one. Stamps of 5,000,000 and 17,500,000 ns give 12.5.
double SignallingCapture::Find(uint32_t caller, uint32_t callee, int64_t sinceNs) const {
    for (const Message& setup : messages_) {
        if (setup.ns < sinceNs || setup.type != kSetup || setup.from != caller || setup.to != callee)
            continue;
        for (const Message& connect : messages_)
            if (connect.ns >= setup.ns && connect.type == kConnect && connect.from == callee &&
                connect.to == caller && connect.callRef == setup.callRef)
                return static_cast<double>(connect.ns - setup.ns) / 1e6;
        return -1;
    }
    return -1;
}

double SignallingCapture::SetupToConnectMs(uint32_t caller, uint32_t callee, int64_t sinceNs) {
    // The endpoints may have seen the Connect before this thread has read
    // it off the packet socket (on a loaded machine it runs late): it is
    // awaited for a while.
    std::unique_lock<std::mutex> lock(mutex_);
    double ms = -1;
    // The condition is checked before any waiting, so a pair already captured returns at once.
    // After a timeout ms holds the -1 of the last search.
    arrived_.wait_for(lock, std::chrono::seconds(kWaitSeconds),
                      [&] { return (ms = Find(caller, callee, sinceNs)) >= 0; });
    return ms;
}
