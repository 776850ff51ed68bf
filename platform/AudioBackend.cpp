/*
 * Chooses the backend callers get: the installed one, else a single ALSA backend made on demand.
 */
#include "platform/AudioBackend.h"

#include <atomic>
#include <mutex>

namespace platform {

namespace {

std::atomic<AudioBackend*> installed{nullptr};

AudioBackend& System() {
    static std::once_flag once;
    static std::unique_ptr<AudioBackend> system;
    std::call_once(once, [] { system = NewAlsaAudioBackend(); });
    return *system;
}

}  // namespace

AudioBackend& Audio() {
    AudioBackend* backend = installed.load();
    // With a backend installed, System() is not called and makes no ALSA backend.
    return backend != nullptr ? *backend : System();
}

void SetAudio(AudioBackend* backend) { installed.store(backend); }

}  // namespace platform
