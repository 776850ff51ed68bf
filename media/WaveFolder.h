#pragma once
// WaveFolder: the program's data folder, where the WAV files that callers
// name are found and made (ring tones and prompts, recordings of the played
// audio, files played in place of the microphone). Callers give a bare file
// name; a name that could lead out of the folder (one holding "/" or "..")
// is refused. The folder is a setting, "/Zentravox" under the root directory
// unless set; it is set at start-up and read from any thread.

#include <string>

class WaveFolder {
public:
    // An empty folder puts the default back.
    static void SetFolder(const std::string& folder);
    static std::string Folder();
    // The path of the named file in the folder; false, with path untouched,
    // for a null or empty name and for one holding "/" or "..".
    static bool Resolve(const char* name, std::string* path);
};
