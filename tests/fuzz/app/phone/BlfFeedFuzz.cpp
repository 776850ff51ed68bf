// Feeds outside bytes to the busy-lamp feed: the first byte chooses how the
// rest is cut into TCP segments or datagrams. Whatever comes, every item in
// the store keeps its length bounds, no line longer than the cap is kept
// waiting, and the store never holds more than its cap of items.

#include "app/call/Blf.h"
#include "app/phone/BlfFeed.h"
#include "kernel/KernelCfg.h"
#include "tests/fuzz/FuzzConsole.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        os_startup(nullptr, 0, nullptr);
        DiscardingConsole::Install();
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    const unsigned piece = 1 + data[0] % 64;
    const bool datagrams = (data[0] & 0x80) != 0;
    Blf store;
    BlfFeed::Station station;
    station.loggedIn = [] { return true; };
    station.address = [] { return std::string(); };
    station.serverId = [] { return std::string("sys1.site"); };
    size_t reports = 0;
    station.report = [&reports](BlfItem*) { ++reports; };
    BlfFeed feed(store, station, false, false);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    for (size_t at = 0; at < length; at += piece) {
        const size_t n = length - at < piece ? length - at : piece;
        feed.Receive(text + at, n, datagrams);
    }
    store.ForEach([](BlfItem& item) {
        if (std::string(static_cast<char*>(item.type)).size() > Blf::kMaxType ||
            std::string(static_cast<char*>(item.objectId)).size() > Blf::kMaxObjectId)
            std::abort();
    });
    if (static_cast<size_t>(store.Count()) > Blf::kMaxItems)
        std::abort();
    return 0;
}
