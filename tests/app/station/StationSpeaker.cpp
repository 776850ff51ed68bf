/*
 * Records the audio frames handed to a speaker device and counts their samples, then passes each
 * buffer on to the base device.
 */
#include "tests/app/station/StationSpeaker.h"

#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"

StationSpeaker::StationSpeaker(const std::string& path) : SpeakerDevice(0) {
    if (path.empty())
        return;
    writing_ = file_.Create(path.c_str(), WaveFile::FormatPCM, 16000) == 0;
    if (!writing_)
        os_print("StationSpeaker - cannot make %s; nothing is recorded", path.c_str());
}

StationSpeaker::~StationSpeaker() {
    std::lock_guard<std::mutex> lock(lock_);
    if (writing_ && file_.Close() != 0)
        os_print("StationSpeaker - the recording could not be written completely");
    writing_ = false;
}

int StationSpeaker::DataIndication(OSBuf* buf) {
    if (buf != nullptr && buf->length >= 2) {
        // An odd last byte is dropped: 321 bytes make 160 samples.
        const int samples = buf->length / 2;
        std::lock_guard<std::mutex> lock(lock_);
        if (writing_ && file_.Write(reinterpret_cast<const short*>(buf->data), samples) < 0) {
            os_print("StationSpeaker - writing the recording failed, it ends here");
            file_.Close();
            // Later frames skip the file, and the destructor does not close it again.
            writing_ = false;
        }
        // Samples count even when nothing is recorded.
        heard_.fetch_add(static_cast<uint32_t>(samples));
    }
    return SpeakerDevice::DataIndication(buf);
}
