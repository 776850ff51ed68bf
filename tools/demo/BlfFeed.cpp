/*
 * Serves lamp states to TCP clients from one background thread. Start opens the listening socket
 * and a wake pipe, then launches Run, which polls both along with the clients, asks the lamps_
 * callback for the busy numbers and sends out the text Pass builds. Run keeps the client
 * descriptors in local variables, so they need no lock. Stop wakes the thread through the pipe,
 * joins it and then closes the shared descriptors.
 */
#include "tools/demo/BlfFeed.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A field as the feed's splitter reads it back: quoted when it holds a
// comma or a quote (which is dropped).
std::string Field(const std::string& text) {
    // Quotes and line breaks go first, so a value cannot end its field or line early: Ann "A",
    // Sales becomes "Ann A, Sales".
    std::string clean;
    for (char c : text)
        if (c != '"' && c != '\n' && c != '\r')
            clean += c;
    return clean.find(',') == std::string::npos ? clean : "\"" + clean + "\"";
}

// Writes all of text unless the peer is gone or too slow; false then.
bool Send(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // MSG_DONTWAIT turns a full socket buffer into an error instead of a wait, so one slow
        // client cannot hold up the others. MSG_NOSIGNAL keeps a closed connection from raising
        // SIGPIPE, which by default ends the process.
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

BlfFeed::BlfFeed(std::string server, std::vector<Item> items, Lamps lamps)
    : server_(std::move(server)), items_(std::move(items)), lamps_(std::move(lamps)) {}

BlfFeed::~BlfFeed() { Stop(); }

bool BlfFeed::Start(const std::string& address, unsigned short port, std::string* why) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    const int yes = 1;
    if (listener_ < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener_, 8) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        *why = "busy-lamp feed on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // With port 0 the system picks the port at bind, so the real one is read back before the
    // thread starts.
    socklen_t length = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void BlfFeed::Stop() {
    if (thread_.joinable()) {
        const char stop = 's';
        if (write(wake_[1], &stop, 1) < 0) {
        }
        thread_.join();
    }
    // This comes after the join because Run polls these descriptors. The -1 lets the destructor
    // call Stop again without closing anything twice.
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

std::string BlfFeed::Pass(const std::set<std::string>& busy) const {
    std::string text = "am," + Field(server_) + "\n";
    for (const Item& item : items_)
        text += "bz," + Field(item.guid) + "," + Field(item.name) + "," + Field(item.number) + "," +
                (busy.count(item.number) != 0 ? "1" : "0") + "\n";
    return text + "bz\nen\n";
}

void BlfFeed::Run() {
    std::vector<int> clients;
    unsigned shown = ~0u;
    int ticks = 0;
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (int fd : clients)
            fds.push_back({fd, POLLIN, 0});
        // The lamps are looked at again every 200 ms; a whole pass goes out
        // every second, at once when one changed.
        const int ready = poll(fds.data(), fds.size(), 200);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        std::vector<int> fresh;
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && clients.size() >= static_cast<size_t>(kMaxClients))
                close(fd);
            else if (fd >= 0)
                fresh.push_back(fd);
        }
        std::vector<int> kept;
        // The wake pipe and the listener come first in fds, so client i sits at i + 2. That holds
        // only while clients is unchanged since the poll, which is why a new connection waits in
        // fresh until later.
        for (size_t i = 0; i < clients.size(); ++i) {
            char drop[512];
            if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && read(clients[i], drop, sizeof drop) <= 0)
                close(clients[i]);
            else
                kept.push_back(clients[i]);
        }
        clients.swap(kept);
        unsigned changes = 0;
        const std::set<std::string> busy = lamps_(&changes);
        // A change sends at once and leaves ticks alone; otherwise the fifth round without one is
        // due, 5 times 200 ms when each poll runs to its timeout.
        const bool due = changes != shown || ++ticks >= 5;
        const std::string pass = Pass(busy);
        if (due) {
            ticks = 0;
            shown = changes;
        }
        for (int fd : fresh)
            clients.push_back(fd);
        kept.clear();
        for (int fd : clients) {
            // A new client gets its first pass even when none is due for the others.
            const bool isFresh = std::find(fresh.begin(), fresh.end(), fd) != fresh.end();
            if ((due || isFresh) && !Send(fd, pass))
                close(fd);
            else
                kept.push_back(fd);
        }
        clients.swap(kept);
    }
    for (int fd : clients)
        close(fd);
}
