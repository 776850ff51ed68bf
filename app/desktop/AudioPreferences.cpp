/*
 * Builds the device titles for the two sound pop-ups and sends a changed choice straight to the
 * running phone's speech devices, with device names read from the user defaults as the only link
 * between the two halves.
 */
#include "app/desktop/AudioPreferences.h"

#include "app/desktop/FindAudioDeviceByName.h"
#include "app/desktop/UserDefaults.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"
#include "media/SourceDevice.h"
#include "media/SpeakerDevice.h"

namespace AudioPreferences {

namespace {

// A device the system lists once per side, or twice, is one title.
void Add(std::vector<std::string>& list, const std::string& name) {
    for (const std::string& present : list)
        if (present == name)
            return;
    list.push_back(name);
}

}  // namespace

Lists DeviceLists(const std::vector<platform::AudioDeviceInfo>& devices) {
    Lists lists;
    // "Default" goes in first, so a system without devices still gives one title in each list.
    lists.inputs.push_back("Default");
    lists.outputs.push_back("Default");
    for (const platform::AudioDeviceInfo& device : devices) {
        if (device.name.empty())
            continue;
        if (device.input)
            Add(lists.inputs, device.name);
        if (device.output)
            Add(lists.outputs, device.name);
    }
    return lists;
}

Lists DeviceLists() { return DeviceLists(platform::Audio().Devices()); }

void OnPreferencesPopupChange(CPhoneApp& app, UserDefaults& prefs) {
    // All three devices must exist before one is touched, so speech is never left half switched.
    if (app.wav_device == nullptr || app.output_device == nullptr || app.source_device == nullptr)
        return;
    // The second argument picks the direction: 0 looks for an output, 1 for an input.
    const int output = FindAudioDeviceByName(prefs.String("AudioSpeechOutput"), 0);
    const int input = FindAudioDeviceByName(prefs.String("AudioSpeechInput"), 1);
    os_print("OnPreferencesPopupChange output=%d input=%d", output, input);
    app.wav_device->SetOutput(output);
    app.output_device->SetOutput(output);
    app.source_device->SetInput(input);
}

}  // namespace AudioPreferences
