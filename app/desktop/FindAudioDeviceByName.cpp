#include "app/desktop/FindAudioDeviceByName.h"

#include "platform/AudioBackend.h"

int FindAudioDeviceByName(const std::string& name, int input) {
    if (name.empty())
        return 0;
    // Every device of the list is looked at, so that one whose direction
    // does not match (or whose details could not be read) hides no later
    // device of the same name.
    for (const platform::AudioDeviceInfo& device : platform::Audio().Devices()) {
        const bool direction = input != 0 ? device.input : device.output;
        if (direction && device.name == name && device.id != 0)
            return device.id;
    }
    return 0;
}
