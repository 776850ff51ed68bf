/*
 * Reads and writes mono WAV files in A-law or 16-bit PCM, converting between the file's format and
 * the one the caller uses. Create writes a header for an empty file, Write appends and adds to
 * header.dataSize, and Close goes back to write the final sizes. Open walks the chunks and leaves
 * the file at the sample data, from which the Read methods continue in sequence. An object is
 * either reading or writing, as the writing flag tells, and the methods of the other mode refuse
 * to work.
 */
#include "media/WaveFile.h"

#include "kernel/OSConsole.h"
#include "media/G711.h"

#include <algorithm>
#include <cstring>

namespace {

// Samples and codes are converted through small blocks on the stack.
constexpr int kBlock = 256;
// Below this the RIFF size (data size + 38, + 1 for a pad byte) still fits.
constexpr uint32_t kMaxDataSize = UINT32_MAX - 40;

// Low byte first: 0x40, 0x1F gives 0x1F40, which is 8000.
uint16_t Get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int after moving up 24 bits.
uint32_t Get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The Put helpers return the position after what they wrote, so that WriteHeader can chain them.
unsigned char* Put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    return p + 2;
}

unsigned char* Put32(unsigned char* p, uint32_t v) {
    p = Put16(p, static_cast<uint16_t>(v));
    return Put16(p, static_cast<uint16_t>(v >> 16));
}

// Copies exactly four characters, without the terminating null.
unsigned char* PutId(unsigned char* p, const char* id) {
    std::memcpy(p, id, 4);
    return p + 4;
}

// Sample data is little-endian in the file; on a big-endian host the bytes
// of each sample are swapped in place after reading and before writing.
void SwapIfBigEndian(short* samples, int n) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        for (int i = 0; i < n; ++i)
            samples[i] = static_cast<short>(__builtin_bswap16(static_cast<uint16_t>(samples[i])));
    } else {
        (void)samples;
        (void)n;
    }
}

void Log(const char* path, const char* reason) {
    if (Console != nullptr)
        Console->Print("WaveFile::Open - cannot read %s: %s", path, reason);
}

}  // namespace

WaveFile::WaveFile() : header{}, writing(false), dataOffset(0), readPos(0) {
    // The RIFF size of a file without samples: 4 bytes for WAVE, 8 + 18 for the format chunk and 8
    // for the data chunk's header.
    header.riffSize = 38;
    header.formatSize = 18;
    header.formatTag = FormatAlaw;
    header.channels = 1;
    header.sampleRate = 8000;
    header.byteRate = 8000;
    header.blockAlign = 1;
    header.bitsPerSample = 8;
    fir.Init(SampleRate16k8k);
}

// A file still being written gets its final header here, but a failure goes unreported; callers
// who need the result call Close themselves.
WaveFile::~WaveFile() {
    Close();
}

// Returns -1 if a file is already open and -2 if the new one cannot be created or its header
// written. An existing file at the path is emptied. The rate is not checked here, while Open
// accepts just 8000 and 16000.
int WaveFile::Create(const char* path, int format, int rate) {
    if (file)
        return -1;
    if (format != FormatPCM && format != FormatAlaw)
        return ErrorFormat;
    file.reset(fopen(path, "w+b"));
    if (!file)
        return -2;
    header.formatSize = 18;
    header.formatTag = static_cast<uint16_t>(format);
    header.channels = 1;
    header.sampleRate = static_cast<uint32_t>(rate);
    header.blockAlign = format == FormatPCM ? 2 : 1;
    header.bitsPerSample = format == FormatPCM ? 16 : 8;
    // 16-bit PCM at 16000 Hz gives 32000 bytes a second, A-law at 8000 Hz gives 8000.
    header.byteRate = header.sampleRate * header.blockAlign;
    header.extraSize = 0;
    // A fresh file: whatever this object read or wrote before does not count.
    header.dataSize = 0;
    header.riffSize = 38;
    writing = true;
    dataOffset = kHeaderBytes;
    readPos = 0;
    // Reserves the header's place before any samples; Close overwrites it once the sizes are
    // known.
    if (!WriteHeader()) {
        file.reset();
        writing = false;
        return -2;
    }
    return 0;
}

int WaveFile::Open(const char* path) {
    // An object that already has a file keeps it and reports success, whatever path is given.
    if (file)
        return 0;
    file.reset(fopen(path, "rb"));
    if (!file)
        return -1;
    writing = false;
    // Clears the interpolator, so samples of an earlier file do not run into this one.
    fir.Reset();
    if (const char* reason = CheckHeader()) {
        Log(path, reason);
        file.reset();
        return ErrorFormat;
    }
    return 0;
}

// Checks the header again and thereby returns to the first sample. Refused while writing, because
// CheckHeader clears the data size and moves the file position.
int WaveFile::ReadHeader() {
    if (!file || writing)
        return -1;
    return CheckHeader() == nullptr ? 0 : -1;
}

// Needs an open file. Returns null when the file is usable and otherwise the reason for the log;
// header fields may have changed even then.
const char* WaveFile::CheckHeader() {
    FILE* f = file.get();
    readPos = 0;
    header.dataSize = 0;
    if (fseeko(f, 0, SEEK_SET) != 0)
        return "not seekable";

    unsigned char riff[12];
    if (fread(riff, 1, sizeof riff, f) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return "not a RIFF WAVE file";
    const uint32_t riffSize = Get32(riff + 4);
    // Computed in 64 bits, so a size close to 2^32 does not wrap to a small end position.
    const uint64_t riffEnd = static_cast<uint64_t>(riffSize) + 8;
    // A size of 4 covers the WAVE id alone and ends at byte 12, where the first chunk would have
    // to start.
    if (riffSize < 4 || riffEnd <= sizeof riff)
        return "empty RIFF form";

    bool haveFormat = false;
    bool haveData = false;
    uint64_t pos = sizeof riff;
    // Each pass moves on by at least the 8 bytes of a chunk header, so the walk ends. A failed
    // read or seek just leaves it, and the checks below find what is missing.
    while (pos < riffEnd) {
        unsigned char chunk[8];
        if (fread(chunk, 1, sizeof chunk, f) != sizeof chunk)
            break;
        const uint32_t size = Get32(chunk + 4);
        const uint64_t body = pos + sizeof chunk;
        if (std::memcmp(chunk, "data", 4) == 0) {
            // The walk ends here, with the file at the sample data.
            haveData = true;
            dataOffset = static_cast<uint32_t>(std::min<uint64_t>(body, UINT32_MAX));
            header.dataSize = size;
            break;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // Zero-filled, so a 16-byte format chunk, which has no extra size field, yields 0 for
            // it.
            unsigned char fmt[18] = {};
            const size_t want = std::min<size_t>(size, sizeof fmt);
            if (fread(fmt, 1, want, f) != want)
                break;
            // Shorter than the PCM format record: its fields cannot be trusted.
            if (want < 16)
                return "format chunk too short";
            header.formatTag = Get16(fmt);
            header.channels = Get16(fmt + 2);
            header.sampleRate = Get32(fmt + 4);
            header.byteRate = Get32(fmt + 8);
            header.blockAlign = Get16(fmt + 12);
            header.bitsPerSample = Get16(fmt + 14);
            header.extraSize = Get16(fmt + 16);
            haveFormat = true;
        }
        // Chunks of odd size are followed by one pad byte.
        pos = body + size + (size & 1);
        // The seek is absolute, so it also skips what was not read. A 40-byte format chunk at 12
        // has its body at 20; 18 bytes are read and the walk goes on at 60.
        if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0)
            break;
    }

    // The walk stops at the data chunk, so a format chunk placed behind it is not found.
    if (!haveFormat)
        return "no format chunk before the data";
    if (header.formatTag != FormatAlaw && !(header.formatTag == FormatPCM && header.bitsPerSample == 16))
        return "not 16-bit PCM or A-law";
    if (header.sampleRate != 16000 && header.sampleRate != 8000)
        return "sample rate not 8000 or 16000 Hz";
    if (header.channels != 1)
        return "not mono";
    if (!haveData)
        return "no data chunk";
    return nullptr;
}

// Writes at the current position, so the file must be at its start: Create calls this on a new
// file, Close after seeking back. Writing field by field keeps the layout free of struct padding
// and host byte order.
bool WaveFile::WriteHeader() {
    unsigned char image[kHeaderBytes];
    unsigned char* p = PutId(image, "RIFF");
    p = Put32(p, header.riffSize);
    p = PutId(p, "WAVE");
    p = PutId(p, "fmt ");
    p = Put32(p, header.formatSize);
    p = Put16(p, header.formatTag);
    p = Put16(p, header.channels);
    p = Put32(p, header.sampleRate);
    p = Put32(p, header.byteRate);
    p = Put16(p, header.blockAlign);
    p = Put16(p, header.bitsPerSample);
    p = Put16(p, header.extraSize);
    p = PutId(p, "data");
    Put32(p, header.dataSize);
    return fwrite(image, 1, sizeof image, file.get()) == sizeof image;
}

// Counts in bytes. If the header promises 1000 and the file ends after 600, dataSize becomes 600.
uint32_t WaveFile::ReadData(void* dst, uint32_t bytes) {
    const size_t got = fread(dst, 1, bytes, file.get());
    readPos += static_cast<uint32_t>(got);
    // The data chunk may claim more than the file holds: where the file
    // ends (or fails), the data ends.
    if (got < bytes)
        header.dataSize = readPos;
    return static_cast<uint32_t>(got);
}

bool WaveFile::WriteData(const void* src, uint32_t bytes) {
    // Compared by subtraction because the sum could wrap. dataSize stays within the maximum, so
    // the difference cannot go below zero.
    if (bytes > kMaxDataSize - header.dataSize)
        return false;
    const size_t put = fwrite(src, 1, bytes, file.get());
    // Counts what was accepted even when the write fell short, so the final header covers the
    // partial data too.
    header.dataSize += static_cast<uint32_t>(put);
    return put == bytes;
}

// Delivers A-law codes at the file's own rate: A-law is passed through and PCM is converted,
// without resampling. Returns the number of codes, 0 at the end or when not reading.
int WaveFile::Read(unsigned char* codes, int n) {
    if (!file || writing || n <= 0)
        return 0;
    if (header.formatTag == FormatAlaw)
        return static_cast<int>(ReadData(codes, std::min<uint32_t>(n, Remaining())));
    if (header.formatTag != FormatPCM)
        return 0;
    int delivered = 0;
    short block[kBlock];
    while (delivered < n) {
        // The smallest of what the caller still wants, the block size and the whole samples left.
        const uint32_t want = std::min<uint32_t>({static_cast<uint32_t>(n - delivered), kBlock, Remaining() / 2});
        if (want == 0)
            break;
        const int got = static_cast<int>(ReadData(block, want * 2) / 2);
        SwapIfBigEndian(block, got);
        LinearToAlaw(block, codes + delivered, got);
        delivered += got;
        if (got < static_cast<int>(want))
            break;
    }
    return delivered;
}

// Delivers linear samples, doubling the rate of an 8 kHz file by interpolation. For n = 320 it
// then takes 160 samples from the file; for n = 1 half is zero, so it returns 0 although data may
// remain.
int WaveFile::Read(short* samples, int n) {
    if (!file || writing || n <= 0)
        return 0;
    const bool alaw = header.formatTag == FormatAlaw;
    if (!alaw && header.formatTag != FormatPCM)
        return 0;
    const uint32_t bytesPerSample = alaw ? 1 : 2;
    const bool interpolate = header.sampleRate == 8000;
    // File samples that make the n outputs: half as many at 8 kHz.
    const uint32_t wanted = interpolate ? static_cast<uint32_t>(n) / 2 : static_cast<uint32_t>(n);
    int delivered = 0;
    uint32_t taken = 0;
    while (taken < wanted) {
        const uint32_t want = std::min<uint32_t>({wanted - taken, kBlock, Remaining() / bytesPerSample});
        if (want == 0)
            break;
        short block[kBlock];
        int got;
        if (alaw) {
            unsigned char codes[kBlock];
            got = static_cast<int>(ReadData(codes, want));
            AlawToLinear(codes, block, got);
        } else {
            // The division drops a single byte left at the end of the file.
            got = static_cast<int>(ReadData(block, want * 2) / 2);
            SwapIfBigEndian(block, got);
        }
        if (interpolate) {
            delivered += fir.Interpolate(block, got, samples + delivered);
        } else {
            std::copy(block, block + got, samples + delivered);
            delivered += got;
        }
        taken += static_cast<uint32_t>(got);
        // A short read means the end or an error, so what was converted so far is returned.
        if (got < static_cast<int>(want))
            break;
    }
    return delivered;
}

// Returns n or -1. After a failure the blocks already written stay in the file and in its data
// size. In a PCM file 256 codes take up 512 bytes.
int WaveFile::Write(const unsigned char* codes, int n) {
    if (!file || !writing || n < 0)
        return -1;
    if (header.formatTag == FormatAlaw)
        return WriteData(codes, static_cast<uint32_t>(n)) ? n : -1;
    for (int done = 0; done < n;) {
        const int count = std::min(n - done, kBlock);
        short block[kBlock];
        AlawToLinear(codes + done, block, count);
        SwapIfBigEndian(block, count);
        if (!WriteData(block, static_cast<uint32_t>(count) * 2))
            return -1;
        done += count;
    }
    return n;
}

int WaveFile::Write(const short* samples, int n) {
    if (!file || !writing || n < 0)
        return -1;
    for (int done = 0; done < n;) {
        const int count = std::min(n - done, kBlock);
        bool ok;
        if (header.formatTag == FormatAlaw) {
            unsigned char codes[kBlock];
            LinearToAlaw(samples + done, codes, count);
            ok = WriteData(codes, static_cast<uint32_t>(count));
        } else {
            short block[kBlock];
            // Copied first because the byte swap works in place and the caller's samples are
            // const.
            std::copy(samples + done, samples + done + count, block);
            SwapIfBigEndian(block, count);
            ok = WriteData(block, static_cast<uint32_t>(count) * 2);
        }
        if (!ok)
            return -1;
        done += count;
    }
    return n;
}

// Returns 0 when no file is open, so a repeated call is harmless. For a file that was read the
// result is 0 even if closing it fails.
int WaveFile::Close() {
    if (!file)
        return 0;
    const bool wasWriting = writing;
    writing = false;
    bool ok = true;
    if (wasWriting) {
        // Written while the position is still at the end of the data. With 1001 data bytes one pad
        // byte follows and the RIFF size is 1001 + 38 + 1 = 1040, while the data size stays 1001.
        const uint32_t pad = header.dataSize & 1;
        if (pad != 0)
            ok = fputc(0, file.get()) != EOF;
        header.riffSize = header.dataSize + 38 + pad;
        ok = fseeko(file.get(), 0, SEEK_SET) == 0 && WriteHeader() && ok;
        // An earlier failed write leaves the stream's error flag set.
        ok = fflush(file.get()) == 0 && !ferror(file.get()) && ok;
    }
    // release gives up ownership first, so the pointer does not close the stream again and the
    // result of fclose can be checked; buffered data may fail as late as this.
    ok = fclose(file.release()) == 0 && ok;
    return !wasWriting || ok ? 0 : -1;
}
