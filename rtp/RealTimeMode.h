#pragma once
// RealTimeMode: whether the station runs as the maker's desk phone, whose
// driver carries the calls' audio and RTP itself (the media engine's
// real-time mode, with PhoneDevices in place of the computer's speaker and
// microphone). A setting chooses it: "on" or "off" outright, or "auto",
// the default, which takes it when the primary interface's MAC address
// begins with the desk phone's hardware prefix, itself a setting, empty
// unless set, so that no machine is taken for a desk phone by accident.
//
// The phone application sets both and applies the choice once at start-up,
// before any media stream exists; any thread may read them.

#include <string>

class RealTimeMode {
public:
    enum Choice { Auto, On, Off };

    static void SetChoice(Choice choice);
    // "auto", "on" or "off"; false (nothing changes) for any other text.
    static bool SetChoice(const char* text);
    static Choice GetChoice();

    // One to six bytes in hexadecimal, joined by ':' or '-' ("00:1a:2b");
    // empty for none. False (nothing changes) for any other text.
    static bool SetHardwarePrefix(const char* text);
    // The prefix in lower case joined by ':', "" for none.
    static std::string HardwarePrefix();

    // Whether the settings call for real-time mode on a machine of that
    // MAC address (six bytes; null when the machine has none).
    static bool Wanted(const unsigned char* mac);
    // When wanted, logs "Setting real time audio" and switches the media
    // engine to real-time mode; whether it did.
    static bool Apply(const unsigned char* mac);
};
