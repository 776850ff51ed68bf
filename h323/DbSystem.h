#pragma once
// DbSystem: the settings vocabulary the stacks share with the phone
// application. Here only the NAT handling a call is told about; the phone
// application reads the mode from its settings and hands it to each call.

#include <cstdint>

class DbSystem {
public:
    enum NATMode : int32_t {
        NATNone = 0,
        // The configured public address and port stand in for the local
        // ones wherever a call sends them.
        NATPublicAddress = 1,
        NATStun = 2,
    };
};
