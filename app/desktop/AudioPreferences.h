#pragma once
// AudioPreferences: the sound devices of the preferences panel. The two
// pop-ups list "Default" and then, in the system's order, the devices that
// record (input) or play (output); the choice is kept under the user
// defaults "AudioSpeechInput" and "AudioSpeechOutput", the keys start-up
// routes speech by, and a change routes speech to the chosen devices at
// once.
//
// Interface thread.

#include "platform/AudioBackend.h"

#include <string>
#include <vector>

class CPhoneApp;
class UserDefaults;

namespace AudioPreferences {

struct Lists {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// The pop-ups' titles for the devices given.
Lists DeviceLists(const std::vector<platform::AudioDeviceInfo>& devices);
Lists DeviceLists();

// Points the phone application's speech output devices at the device named
// by "AudioSpeechOutput" and its microphone at the one named by
// "AudioSpeechInput" (a name without a device: the system's default);
// nothing while the phone application has no speech devices.
void OnPreferencesPopupChange(CPhoneApp& app, UserDefaults& prefs);

}  // namespace AudioPreferences
