#pragma once
// The sound device the user chose in the preferences, by the name the
// system opens it by. Any thread.

#include <string>

// The id of the first device of the system's list whose name is name and
// which has the wanted direction (a recording device when input is
// non-zero, else a playing one); 0 when none matches, which callers take as
// the system's default device. "Default", the registered value, matches no
// device.
int FindAudioDeviceByName(const std::string& name, int input);
