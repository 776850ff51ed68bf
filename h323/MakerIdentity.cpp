#include "h323/MakerIdentity.h"

#include "kernel/NoDestructor.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

constexpr std::size_t kArcSize = 64;

// One published arc with the identifiers of the operations under it. A
// record is never changed or freed once published, so readers need no lock.
struct ArcRecord {
    std::string arc;
    std::string operations[MakerIdentity::kOperations + 1];

    explicit ArcRecord(const char* text) : arc(text) {
        for (int n = 1; n <= MakerIdentity::kOperations; ++n)
            operations[n] = arc + ".2." + std::to_string(n);
    }
};

struct Records {
    std::mutex mutex;
    std::deque<ArcRecord> published;  // a deque keeps its elements in place
    std::atomic<const ArcRecord*> current{nullptr};

    Records() { current.store(&published.emplace_back(MakerIdentity::kPlaceholderArc)); }
};

// Kept through static destruction: the kernel's threads may still name an
// operation while the program ends.
Records& TheRecords() {
    static NoDestructor<Records> records;
    return records.value;
}

std::atomic<uint16_t> manufacturerCode{MakerIdentity::kPlaceholderManufacturerCode};

const ArcRecord& Current() { return *TheRecords().current.load(std::memory_order_acquire); }

// Digits separated by single dots, no empty arc, at least two arcs.
bool IsDottedOid(const char* text) {
    int arcs = 0;
    bool inArc = false;
    for (const char* p = text; *p != 0; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (!inArc)
                ++arcs;
            inArc = true;
            continue;
        }
        if (*p != '.' || !inArc)
            return false;
        inArc = false;
    }
    return inArc && arcs >= 2;
}

}  // namespace

const char* MakerIdentity::EnterpriseArc() { return Current().arc.c_str(); }

bool MakerIdentity::SetEnterpriseArc(const char* arc) {
    if (arc == nullptr || std::strlen(arc) > kArcSize || !IsDottedOid(arc))
        return false;
    Records& records = TheRecords();
    std::lock_guard<std::mutex> lock(records.mutex);
    records.current.store(&records.published.emplace_back(arc), std::memory_order_release);
    return true;
}

uint16_t MakerIdentity::ManufacturerCode() { return manufacturerCode.load(std::memory_order_relaxed); }

void MakerIdentity::SetManufacturerCode(uint16_t code) { manufacturerCode.store(code, std::memory_order_relaxed); }

const char* MakerIdentity::OperationOid(int n) {
    if (n < 1 || n > kOperations)
        return nullptr;
    return Current().operations[n].c_str();
}

const char* MakerIdentity::AfterArc(const char* oid, const char* arc) {
    if (oid == nullptr || arc == nullptr)
        return nullptr;
    std::size_t length = std::strlen(arc);
    if (std::strncmp(oid, arc, length) != 0)
        return nullptr;
    // "1.3.6.1.4.1.324730" does not lie under "1.3.6.1.4.1.32473".
    const char* rest = oid + length;
    return *rest == 0 || *rest == '.' ? rest : nullptr;
}

const char* MakerIdentity::AfterArc(const char* oid) { return AfterArc(oid, EnterpriseArc()); }

int MakerIdentity::OperationNumber(const char* oid) {
    const char* rest = AfterArc(oid);
    if (rest == nullptr || std::strncmp(rest, ".2.", 3) != 0)
        return 0;
    int n = 0;
    const char* p = rest + 3;
    if (*p == '0')
        return 0;
    for (; *p >= '0' && *p <= '9' && n <= kOperations; ++p)
        n = n * 10 + (*p - '0');
    if (*p != 0 || n < 1 || n > kOperations)
        return 0;
    return n;
}
