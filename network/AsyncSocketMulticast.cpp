// AsyncSocket: multicast sockets, and the station's interfaces and primary
// address. Everything here runs on the caller's thread: the multicast
// variants on the owner's, LookupIface and the other interface queries on
// any thread.

#include "network/AsyncSocket.h"

#include "platform/NetInterfaces.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Shared by all sockets and never reset, so a missing MAC address is logged once in the life of
// the process, whichever thread asks first.
std::atomic<bool> mac_failure_logged{false};

}  // namespace

// ---- Multicast -----------------------------------------------------------------------

int AsyncSocket::CreateMulticast(SockAddr& group, MulticastFlags flags, SockAddr* interface) {
    return OpenMulticast("CreateMulticast", group, flags, interface, false);
}

// The real-time variant stops after the descriptor is set up and the group joined: the state is
// not moved to kConnected and no task is started, so the receive path does not read it.
int AsyncSocket::CreateMulticastRealTime(SockAddr& group, MulticastFlags flags, SockAddr* interface) {
    return OpenMulticast("CreateMulticastRealTime", group, flags, interface, true);
}

// Returns 0 on success, -1 when there is no descriptor, and otherwise the errno of the failed
// join. A descriptor that is already open is reused rather than replaced.
int AsyncSocket::OpenMulticast(const char* name, SockAddr& group, MulticastFlags flags, SockAddr* interface,
                               bool realTime) {
    type = SOCK_DGRAM;
    if (descriptor.load() < 0)
        descriptor.store(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = descriptor.load();
    Trace("%d AsyncSocket::%s(%d,%08lx,%d)", fd, name, group.Port(), group.Address(), static_cast<int>(flags));
    if (fd < 0) {
        os_print("%d AsyncSocket::%s - %s error %d", -1, name, realTime ? "WSASocket" : "SOCKET", errno);
        return -1;
    }
    // ClaimDisconnect lets only the first claim through, so the flag must be cleared here for a
    // reused socket to report its next disconnect.
    disconnected.store(false);
    connectError.store(0);
    if (flags == MulticastSend) {
        // Sent from whatever port the system gives at the first send; a
        // sender neither binds nor joins, so it never receives.
        {
            CriticalSectionLock lock(socketLock);
            local_sin = SockAddr(local_ipaddr.load(), 0);
        }
        Connect(group.Address(), group.Port());
    } else {
        const int err = OpenGroupReceiver(name, group, flags, interface);
        if (err != 0)
            return err;
    }
    // One thread serves all asynchronous sockets; a read that blocked on this one would hold up
    // the others.
    if (async)
        SetNonBlocking(fd, true);
    if (realTime)
        return 0;
    // Set before the task starts: a read error on the serving thread moves the state to kClosing,
    // which a later store here would overwrite.
    state.store(kConnected);
    if (flags != MulticastSend)
        StartTask();
    return 0;
}

int AsyncSocket::OpenGroupReceiver(const char* name, SockAddr& group, MulticastFlags flags, SockAddr* interface) {
    const int fd = descriptor.load();
    {
        CriticalSectionLock lock(socketLock);
        // Receive stamps each buffer's local address and port from local_sin, so the layer above
        // sees the group there and not the station's own address.
        local_sin = group;
        if (flags == MulticastReceive)
            remote = SockAddr();
    }
    if (flags == MulticastSendReceive)
        Connect(group.Address(), group.Port());
    // Others on this host may listen to the same group and port.
    const int on = 1;
    // Must come before bind, which is where a port already in use is refused.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Bound to the group's address rather than the wildcard, the socket does not get unicast
    // datagrams sent to the same port.
    if (bind(fd, group, sizeof(sockaddr_in)) != 0)
        os_print("%d AsyncSocket::%s Bind failed with %d", fd, name, errno);
    return JoinGroup(name, group, interface);
}

// An interface given by the caller wins; otherwise the address comes from LookupIface, asked with
// the broadcast address 255.255.255.255. The result is in host order and may be 0 when no address
// is found.
int AsyncSocket::JoinGroup(const char* name, const SockAddr& group, SockAddr* interface) {
    const unsigned long ifaddr = interface != nullptr ? interface->Address() : LookupIface(0xFFFFFFFFu);
    if (!real_hardware.load())
        return JoinByAddress(name, group, ifaddr);
    return JoinByIndex(name, group, interface, ifaddr);
}

int AsyncSocket::JoinByAddress(const char* name, const SockAddr& group, unsigned long ifaddr) {
    const int fd = descriptor.load();
    os_print("%d AsyncSocket::%s IP_ADD_MEMBERSHIP %08lx %08lx", fd, name, group.Address(), ifaddr);
    Trace("%d AsyncSocket::%s ADD_MEMBERSHIP on %08lx", fd, name, ifaddr);
    ip_mreq membership{};
    // The group comes in network order already, while ifaddr is in host order and needs htonl.
    // With ifaddr 0 the system chooses the interface itself.
    membership.imr_multiaddr.s_addr = static_cast<in_addr_t>(group.AddressNet());
    membership.imr_interface.s_addr = htonl(static_cast<uint32_t>(ifaddr));
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0)
        return 0;
    // Saved at once, since the logging below may change errno before it is returned.
    const int err = errno;
    os_print("%d AsyncSocket::%s ADD_MEMBERSHIP failed with %d", fd, name, err);
    return err;
}

int AsyncSocket::JoinByIndex(const char* name, const SockAddr& group, SockAddr* interface, unsigned long ifaddr) {
    // The desk phones join by interface index. A system interface's address
    // carries no port, so one given with a port matches none (index 0).
    const int fd = descriptor.load();
    const unsigned short port = interface != nullptr ? interface->Port() : 0;
    const unsigned index = port == 0 ? platform::InterfaceIndex(platform::InterfaceWithAddress(
                                           static_cast<uint32_t>(ifaddr)))
                                     : 0;
    os_print("%d AsyncSocket::%s MCAST_JOIN_GROUP %08lx, iface %u", fd, name, group.Address(), index);
    group_req request{};
    request.gr_interface = index;
    // gr_group is a sockaddr_storage; only its front is filled, and the rest stays zero from the
    // initialisation above.
    std::memcpy(&request.gr_group, &group.In(), sizeof(sockaddr_in));
    if (setsockopt(fd, IPPROTO_IP, MCAST_JOIN_GROUP, &request, sizeof request) == 0)
        return 0;
    const int err = errno;
    os_print("%d AsyncSocket::%s MCAST_JOIN_GROUP failed with %d", fd, name, err);
    return err;
}

// ---- Interfaces and the primary address ------------------------------------------------

namespace {

// The local address the routing table gives for the destination (host
// order), from a connected datagram socket: connecting only fixes the
// route, nothing is sent. 0 when there is none.
unsigned long RouteSource(unsigned long destination) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Closes the descriptor on every return below, after the error messages have read errno.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    SockAddr any(0ul, 0), to(destination, 4000);
    if (bind(fd, any, sizeof(sockaddr_in)) != 0) {
        std::fprintf(stderr, "AsyncSocket::LookupIface - bind error %d\n", errno);
        return 0;
    }
    if (connect(fd, to, sizeof(sockaddr_in)) != 0) {
        std::fprintf(stderr, "AsyncSocket::LookupIface - conect error %d\n", errno);
        return 0;
    }
    sockaddr_in chosen{};
    socklen_t length = sizeof chosen;
    // The socket was bound to the wildcard address; connect has replaced that with the source
    // address of the chosen route, which is read back here.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&chosen), &length) != 0) {
        std::fprintf(stderr, "AsyncSocket::LookupIface - getsockname error %d\n", errno);
        return 0;
    }
    return ntohl(chosen.sin_addr.s_addr);
}

}  // namespace

// Tries the sources in order and returns the first address found, in host order: the primary
// address if set, then on real hardware the configured interface and after it the primary one,
// elsewhere the routing table. The destination matters only in that last case.
unsigned long AsyncSocket::LookupIface(unsigned long destination) {
    Init();
    const unsigned long primary = local_ipaddr.load();
    if (primary != 0)
        return primary;
    if (real_hardware.load()) {
        if (local_ifname[0] != 0) {
            const unsigned long address = platform::InterfaceAddress(local_ifname);
            if (address != 0)
                return address;
        }
        return platform::InterfaceAddress(platform::PrimaryInterface(std::string()));
    }
    if (destination == 0x7F000001u || destination == 0)
        destination = 0xFFFFFFFFu;
    return RouteSource(destination);
}

// The caller's array must hold six bytes. They are all zero whenever the result is false.
bool AsyncSocket::LookupInterfaceMac(unsigned char* mac, bool) {
    std::memset(mac, 0, 6);
    std::string name = platform::PrimaryInterface(local_ifname);
    // A default route through a tunnel has no MAC address; the station's own
    // interface still has one.
    if (!name.empty() && platform::InterfaceMac(name, mac))
        return true;
    // The fallback applies only when no interface is configured. With one configured, the lookup
    // fails rather than report the MAC address of some other interface.
    const std::string fallback = local_ifname[0] == 0 ? platform::FirstInterfaceWithMac() : std::string();
    if (!fallback.empty() && platform::InterfaceMac(fallback, mac))
        return true;
    // Clears whatever a failed lookup may have left behind.
    std::memset(mac, 0, 6);
    if (!mac_failure_logged.exchange(true))
        os_print("AsyncSocket::LookupInterfaceMac - no MAC address for the primary interface '%s'", name.c_str());
    return false;
}

bool AsyncSocket::CheckForLocalIP(unsigned long address) {
    const unsigned long primary = local_ipaddr.load();
    if (primary != 0)
        return address == primary;
    return platform::IsLocalAddress(static_cast<uint32_t>(address));
}

// Storing 0 unsets the address, and the lookups above go back to the interfaces or the routing
// table.
void AsyncSocket::SetPrimaryAddress(unsigned long address) { local_ipaddr.store(address); }

void AsyncSocket::SetPrimaryInterfaces(const char* name) {
    // Null is stored as an empty name, which the lookups treat as no interface configured; a name
    // too long for the array is cut, still terminated.
    std::snprintf(local_ifname, sizeof local_ifname, "%s", name != nullptr ? name : "");
}

