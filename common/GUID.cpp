#include "common/GUID.h"

#include "common/HexDigit.h"
#include "platform/SystemRandom.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr int kMacSize = 6;
constexpr int kTextLength = 36;
constexpr uint16_t kClockSeqMask = 0x3FFF;

// The module state, made on first use (so under the language's guarantee of
// one initialisation) and never destroyed, so that a GUID built while the
// program exits still finds its lock.
struct GUIDState {
    GUIDState() {
        uint16_t seed = 0;
        FillRandom(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
        clock_seq = seed & kClockSeqMask;
    }

    static void FillRandom(unsigned char* out, std::size_t n) { platform::SystemRandom(out, n); }

    // A plain mutex, not the kernel's lock: every thread makes GUIDs, and a
    // lock handed over in arrival order costs a thread switch per GUID as
    // soon as two threads make them at once.
    std::mutex cs;
    uint16_t clock_seq = 0xFFFF;
    uint64_t lastTime = 0;  // microseconds of the last GUID
    bool haveTime = false;
    bool macSet = false;
    unsigned char mac[kMacSize] = {};
};

GUIDState& State() {
    static GUIDState* state = new GUIDState();
    return *state;
}

std::atomic<GUIDSeam::TimeSource> timeSource{nullptr};

void SystemTime(uint32_t* seconds, uint32_t* microseconds) {
    GUIDSeam::TimeSource source = timeSource.load();
    if (source != nullptr) {
        source(seconds, microseconds);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *seconds = static_cast<uint32_t>(now.tv_sec);
    *microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
}

void PutLittleEndian(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool IsDashPosition(int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Whether text starts with the 36 characters of the text form.
bool HasTextForm(const char* text) {
    for (int i = 0; i < kTextLength; ++i) {
        char c = text[i];
        if (c == 0)
            return false;
        if (IsDashPosition(i) ? c != '-' : HexDigit(c) < 0)
            return false;
    }
    return true;
}

// Where each byte's two digits stand in the text form.
constexpr int kPairPositions[kGUIDSize] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

unsigned char* BuildGUID(unsigned char* out, const unsigned char* mac) {
    GUIDState& state = State();
    unsigned char node[kMacSize];
    bool haveNode = mac != nullptr;
    {
        std::lock_guard<std::mutex> lock(state.cs);
        uint32_t seconds = 0;
        uint32_t microseconds = 0;
        SystemTime(&seconds, &microseconds);
        uint64_t now = static_cast<uint64_t>(seconds) * 1000000u + microseconds;
        // A time not later than the last one, whether the same microsecond or
        // a clock set back, would repeat an earlier GUID with the same sequence.
        if (state.haveTime && now <= state.lastTime)
            state.clock_seq = (state.clock_seq + 1) & kClockSeqMask;
        state.lastTime = now;
        state.haveTime = true;
        PutLittleEndian(out, microseconds);
        PutLittleEndian(out + 4, seconds);
        out[7] = static_cast<unsigned char>((out[7] & 0x0F) | 0x10);
        out[8] = static_cast<unsigned char>(((state.clock_seq >> 8) & 0x3F) | 0x80);
        out[9] = static_cast<unsigned char>(state.clock_seq & 0xFF);
        if (!haveNode && state.macSet) {
            std::memcpy(node, state.mac, kMacSize);
            haveNode = true;
        }
    }
    if (mac != nullptr) {
        std::memcpy(out + 10, mac, kMacSize);
    } else if (haveNode) {
        std::memcpy(out + 10, node, kMacSize);
    } else {
        GUIDState::FillRandom(out + 10, kMacSize);
        out[10] |= 0x80;
    }
    return out;
}

void GUIDSetMac(const unsigned char* mac) {
    GUIDState& state = State();
    std::lock_guard<std::mutex> lock(state.cs);
    state.macSet = mac != nullptr;
    if (mac != nullptr)
        std::memcpy(state.mac, mac, kMacSize);
}

char* GUIDToString(const unsigned char* guid, char* out) {
    std::snprintf(out, kGUIDTextSize, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  guid[0], guid[1], guid[2], guid[3], guid[4], guid[5], guid[6], guid[7], guid[8], guid[9],
                  guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
    return out;
}

bool GUIDFromString(unsigned char* out, const char* text) {
    std::memset(out, 0, kGUIDSize);
    if (text == nullptr)
        return true;
    bool quoted = text[0] == '"';
    if (quoted)
        ++text;
    if (text[0] == 0 || (quoted && text[0] == '"' && text[1] == 0))
        return true;
    if (!HasTextForm(text))
        return false;
    const char* rest = text + kTextLength;
    bool ended = rest[0] == 0 || (quoted && rest[0] == '"' && rest[1] == 0);
    if (!ended)
        return false;
    for (int i = 0; i < kGUIDSize; ++i)
        out[i] = aschex(text + kPairPositions[i]);
    return true;
}

unsigned char aschex(const char* p) {
    if (p == nullptr || p[0] == 0)
        return 0;
    int high = HexDigit(p[0]);
    int low = HexDigit(p[1]);
    return static_cast<unsigned char>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
}

namespace GUIDSeam {
void SetTimeSource(TimeSource source) { timeSource.store(source); }
}  // namespace GUIDSeam
