#pragma once
// WaveFile: one mono RIFF WAVE file in 16-bit PCM or G.711 A-law at 8000 or
// 16000 Hz, read or written. Reading delivers the system's 16 kHz 16-bit
// samples (8 kHz files are interpolated) or A-law codes; writing takes either
// and converts to the file's format. Used by one thread at a time (the audio
// device that records or plays it); the object owns its open file.

#include "media/FIR.h"

#include <cstdint>
#include <cstdio>
#include <memory>

class WaveFile {
public:
    enum : int {
        FormatPCM = 1,
        FormatAlaw = 6,
    };
    // Create and Open: a format this class cannot write or read.
    static constexpr int ErrorFormat = -3;

    WaveFile();
    ~WaveFile();
    WaveFile(const WaveFile&) = delete;
    WaveFile& operator=(const WaveFile&) = delete;

    // Creates (or truncates) path for writing in format (FormatPCM or
    // FormatAlaw) at rate. 0; -1 when a file is already open (it is left
    // alone); -2 when path cannot be created; ErrorFormat for another format.
    int Create(const char* path, int format, int rate);
    // Opens path for reading. 0 on success and when a file is already open
    // (which is kept); -1 when path cannot be opened; ErrorFormat, with the
    // file closed again, when it is not a WAVE file of a supported format.
    int Open(const char* path);
    // Reads the header of the open file from its start and leaves the file
    // at its sample data: 0 for a supported WAVE file with a data chunk,
    // else -1.
    int ReadHeader();

    // Up to n A-law codes at the file's own rate; the number delivered.
    int Read(unsigned char* codes, int n);
    // Up to n samples at 16 kHz; the number delivered.
    int Read(short* samples, int n);
    // Appends n codes or samples in the file's format. n, or -1 when no file
    // is being written or the write failed (buffered data may fail only on a
    // later write or on Close, which then reports it).
    int Write(const unsigned char* codes, int n);
    int Write(const short* samples, int n);
    // Finishes a written file (final sizes, pad byte) and closes it. 0, or -1
    // when anything written since Create failed to reach the file.
    int Close();

private:
    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };
    // The 46-byte header written at the start of the file, field by field.
    struct Header {
        uint32_t riffSize;
        uint32_t formatSize;
        uint16_t formatTag;
        uint16_t channels;
        uint32_t sampleRate;
        uint32_t byteRate;
        uint16_t blockAlign;
        uint16_t bitsPerSample;
        uint16_t extraSize;
        uint32_t dataSize;
    };
    static constexpr uint32_t kHeaderBytes = 46;

    // Why the open file's header cannot be read, or null when it can.
    const char* CheckHeader();
    bool WriteHeader();
    // Reads up to bytes of sample data into dst; the number read.
    uint32_t ReadData(void* dst, uint32_t bytes);
    // Appends bytes to the sample data; false when the write failed.
    bool WriteData(const void* src, uint32_t bytes);
    uint32_t Remaining() const { return header.dataSize - readPos; }

    Header header;
    std::unique_ptr<FILE, FileCloser> file;
    bool writing;
    uint32_t dataOffset;  // where the sample data starts in the file
    uint32_t readPos;     // bytes of sample data read so far
    FIR fir;              // 8 kHz files to 16 kHz
};
