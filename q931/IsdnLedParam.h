#pragma once
// IsdnLedParam: the service parameter a Q.931 access sends down when it gets
// its first call (state 1) and when its last call ends (state 0), for an
// access lamp. A plain value made for one Service call.

#include "kernel/OSIO.h"

#include <cstdint>

class IsdnLedParam : public OSIOParam {
public:
    static constexpr int kType = 0x4C;  // 'L'

    explicit IsdnLedParam(int state) : state(state) {}
    int Type() override { return kType; }

    int32_t state;
};
