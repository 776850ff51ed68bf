/*
 * Finds and checks ports through the kernel: a probe bind picks a port, and the tables under
 * /proc/net tell which sockets hold one. HoldsLocalPort joins two sources, the inodes the table
 * lists for the port and the socket inodes behind the process's open descriptors. UdpSocketQueues
 * reads the UDP table for its queue and drop columns. Each answer is a snapshot that may be out of
 * date once it is returned.
 */
#include "tests/support/LocalPort.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The inodes of the IPv4 sockets of the table (/proc/net/udp or tcp) bound
// to port. A line: "sl local_address rem_address st ... uid timeout inode",
// the local address as ADDRESS:PORT in hexadecimal.
std::set<unsigned long> SocketsOn(const std::string& table, unsigned short port) {
    std::set<unsigned long> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        // Port 5060 stands in the table as 13C4, so for 0100007F:13C4 the text after the colon is
        // read in base 16 and the address is ignored.
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
            inodes.insert(inode);
    }
    return inodes;
}

}  // namespace

unsigned short UnusedLocalPort(int type, const std::string& address) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // The port stays zero, which makes bind choose a free one; getsockname then writes the choice
    // back into at.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    socklen_t length = sizeof at;
    unsigned short port = 0;
    if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) == 1 &&
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
        port = ntohs(at.sin_port);
    close(fd);
    return port;
}

bool HoldsLocalPort(pid_t pid, int type, unsigned short port) {
    const std::set<unsigned long> inodes = SocketsOn(type == SOCK_DGRAM ? "/proc/net/udp" : "/proc/net/tcp", port);
    if (inodes.empty())
        return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // Opening fails when the process is gone or its descriptors may not be read, and both count as
    // not holding the port.
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr)
        return false;
    bool holds = false;
    // The entries . and .. are no links, so readlink fails on them and they are passed over.
    for (dirent* entry; !holds && (entry = readdir(dir)) != nullptr;) {
        // readlink writes no terminator; the zeroed array and the byte held back supply it for
        // sscanf.
        char target[64] = {};
        const std::string link = fds + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
            holds = inodes.count(inode) != 0;
    }
    closedir(dir);
    return holds;
}

std::string UdpSocketQueues(unsigned short port) {
    std::ifstream in("/proc/net/udp");
    std::string line, text;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // "sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ref pointer drops"
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref, pointer;
        unsigned long drops = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >>
              ref >> pointer >> drops))
            continue;
        const size_t colon = local.find(':');
        const size_t split = queues.find(':');
        if (colon == std::string::npos || split == std::string::npos ||
            std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
            continue;
        // A queue field 00000000:00000300 gives 768 unread bytes: the part after the colon, in
        // hexadecimal, while the drops column is decimal.
        const unsigned long unread = std::strtoul(queues.c_str() + split + 1, nullptr, 16);
        if (!text.empty())
            text += "; ";
        text += "unread " + std::to_string(unread) + " bytes, " + std::to_string(drops) + " dropped";
    }
    return text;
}
