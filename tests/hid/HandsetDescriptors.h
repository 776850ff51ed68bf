#pragma once
// Report descriptors laid out as USB telephony devices on the market lay
// theirs out, with the reports that go with them: a headset whose
// telephony collection follows a consumer-control one and that numbers its
// reports, a desk handset that numbers none and has a keypad array and four
// LEDs, and a speakerphone whose telephony collection follows a vendor one,
// with an extended hook-switch usage and its LEDs behind an 8-bit ringer
// output. Beside them two devices that are no handsets: a keyboard, and a
// headset whose telephony controls sit inside its consumer collection.

#include <cstdint>
#include <vector>

struct HandsetLayout {
    const char* name;
    std::vector<uint8_t> descriptor;
    // The input report of the hook switch and mute button states.
    std::vector<uint8_t> (*hookMute)(bool hook, bool mute);
    // The output reports the device is sent as it attaches (its microphone
    // LED switched off), in order.
    std::vector<std::vector<uint8_t>> plugOutputs;
    // The output report that lights the ring LED of a fresh device.
    std::vector<uint8_t> ringOn;
    // The same once the off-hook LED is lit as well.
    std::vector<uint8_t> ringAndOffHook;
};

inline const std::vector<HandsetLayout>& HandsetLayouts() {
    static const std::vector<HandsetLayout> layouts = {
        {"headset, numbered reports, after a consumer collection",
         {
             0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,  // Consumer: Consumer Control, application
             0x85, 0x01, 0x15, 0x00, 0x25, 0x01,  //   report 1, logical 0..1
             0x09, 0xE9, 0x09, 0xEA,              //   volume up, volume down
             0x75, 0x01, 0x95, 0x02, 0x81, 0x06,  //   2 bits, input relative
             0x95, 0x06, 0x81, 0x01,              //   6 bits padding
             0xC0,                                // end
             0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01,  // Telephony: Headset, application
             0x85, 0x02, 0x15, 0x00, 0x25, 0x01,  //   report 2, logical 0..1
             0x75, 0x01, 0x95, 0x01,              //   1 bit
             0x09, 0x20, 0x81, 0x22,              //   hook switch, absolute, no preferred state
             0x09, 0x2F, 0x81, 0x06,              //   phone mute, relative
             0x95, 0x06, 0x81, 0x01,              //   6 bits padding
             0x85, 0x03, 0x05, 0x08,              //   report 3, LED page
             0x09, 0x17, 0x09, 0x09, 0x09, 0x18,  //   off-hook, mute, ring
             0x95, 0x03, 0x91, 0x22,              //   3 bits, output
             0x95, 0x05, 0x91, 0x01,              //   5 bits padding
             0xC0,                                // end
         },
         [](bool hook, bool mute) {
             return std::vector<uint8_t>{0x02, static_cast<uint8_t>((hook ? 0x01 : 0) | (mute ? 0x02 : 0))};
         },
         {},
         {0x03, 0x04},
         {0x03, 0x05}},
        {"desk handset, no report ids, keypad array",
         {
             0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01,  // Telephony: Phone, application
             0x15, 0x00, 0x25, 0x01, 0x75, 0x01,  //   logical 0..1, 1 bit
             0x09, 0x20, 0x09, 0x2F, 0x09, 0x21,  //   hook switch, phone mute, flash
             0x95, 0x03, 0x81, 0x02,              //   3 bits, input variable
             0x95, 0x01, 0x75, 0x05, 0x81, 0x01,  //   5 bits padding
             0x19, 0xB0, 0x29, 0xBB,              //   phone key 0 .. phone key pound
             0x15, 0x01, 0x25, 0x0C,              //   logical 1..12
             0x75, 0x04, 0x95, 0x01, 0x81, 0x00,  //   one 4-bit key, input array
             0x75, 0x04, 0x95, 0x01, 0x81, 0x01,  //   4 bits padding
             0x05, 0x08, 0x15, 0x00, 0x25, 0x01,  //   LED page, logical 0..1
             0x75, 0x01,                          //   1 bit
             0x09, 0x17, 0x09, 0x18, 0x09, 0x09, 0x09, 0x21,  // off-hook, ring, mute, microphone
             0x95, 0x04, 0x91, 0x02,              //   4 bits, output
             0x95, 0x04, 0x91, 0x01,              //   4 bits padding
             0xC0,                                // end
         },
         [](bool hook, bool mute) {
             return std::vector<uint8_t>{static_cast<uint8_t>((hook ? 0x01 : 0) | (mute ? 0x02 : 0)), 0x00};
         },
         {{0x00, 0x00}},
         {0x00, 0x02},
         {0x00, 0x03}},
        {"speakerphone, after a vendor collection, LEDs behind a ringer",
         {
             0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // Vendor 0xFF00: usage 1, application
             0x85, 0x05, 0x15, 0x00, 0x26, 0xFF, 0x00,  //   report 5, logical 0..255
             0x75, 0x08, 0x95, 0x3F,                    //   63 bytes
             0x09, 0x01, 0x81, 0x02,                    //   input
             0x09, 0x01, 0x91, 0x02,                    //   output
             0xC0,                                      // end
             0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01,        // Telephony: Phone, application
             0x85, 0x01, 0x15, 0x00, 0x25, 0x01,        //   report 1, logical 0..1
             0x75, 0x01, 0x95, 0x01,                    //   1 bit
             0x09, 0x2F, 0x81, 0x06,                    //   phone mute, relative
             0x0B, 0x20, 0x00, 0x0B, 0x00, 0x81, 0x22,  //   hook switch (extended usage), absolute
             0x09, 0x24, 0x81, 0x22,                    //   redial
             0x95, 0x05, 0x81, 0x01,                    //   5 bits padding
             0x85, 0x02, 0x09, 0x9E,                    //   report 2, ringer
             0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01,  //   logical 0..255, one byte
             0x91, 0x02,                                //   output
             0x05, 0x08, 0x25, 0x01, 0x75, 0x01,        //   LED page, logical 0..1, 1 bit
             0x09, 0x17, 0x09, 0x18, 0x09, 0x09, 0x09, 0x21,  // off-hook, ring, mute, microphone
             0x95, 0x04, 0x91, 0x22,                    //   4 bits, output
             0x95, 0x04, 0x91, 0x01,                    //   4 bits padding
             0xC0,                                      // end
         },
         [](bool hook, bool mute) {
             return std::vector<uint8_t>{0x01, static_cast<uint8_t>((mute ? 0x01 : 0) | (hook ? 0x02 : 0))};
         },
         {{0x02, 0x00, 0x00}},
         {0x02, 0x00, 0x02},
         {0x02, 0x00, 0x03}},
    };
    return layouts;
}

// A boot keyboard: no telephony collection at all.
inline const std::vector<uint8_t>& KeyboardDescriptor() {
    static const std::vector<uint8_t> bytes = {
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,  // Generic Desktop: Keyboard, application
        0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,  //   modifiers
        0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
        0x95, 0x01, 0x75, 0x08, 0x81, 0x01,  //   reserved byte
        0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,  // 5 LEDs
        0x95, 0x01, 0x75, 0x03, 0x91, 0x01,  //   padding
        0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,
        0xC0,
    };
    return bytes;
}

// Telephony controls inside a consumer application collection: the device
// as a whole is no telephony device.
inline const std::vector<uint8_t>& NestedTelephonyDescriptor() {
    static const std::vector<uint8_t> bytes = {
        0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,  // Consumer Control, application
        0x05, 0x0B, 0x09, 0x05, 0xA1, 0x02,  //   Telephony Headset, logical collection
        0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02,
        0x95, 0x07, 0x81, 0x01,
        0xC0, 0xC0,
    };
    return bytes;
}
