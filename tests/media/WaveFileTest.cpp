/*
 * Checks WaveFile from three sides: files it writes are compared byte by byte and shown to soxi,
 * files made by sox are read back, and files assembled by hand try the limits of its parser. The
 * small functions at the top build RIFF data from little-endian fields and chunks, and the fixture
 * puts such bytes into a temporary folder or fetches them from it. Reading delivers 16 kHz audio
 * whatever the file's rate, and samples and A-law codes are told apart by the type of the pointer
 * passed in. A written file has to be closed before its sizes are checked.
 */
#include "media/WaveFile.h"

#include "media/G711.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Lowest byte first, as RIFF stores numbers: Le(998, 4) gives E6 03 00 00. The size may be at most
// 4, since a shift by 32 or more is undefined.
Bytes Le(uint32_t value, int size) {
    Bytes b;
    for (int i = 0; i < size; ++i)
        b.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return b;
}

// Takes the left side by value and appends to that copy, so a chain of fields can be written in
// file order without changing its operands.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Leaves out the terminating zero. Chunk ids have to be four characters, which is why "fmt " and
// "AVI " carry a blank.
Bytes Text(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

// One RIFF chunk with its pad byte when the body is odd.
Bytes Chunk(const char* id, const Bytes& body) {
    // The size field counts the body without the pad byte: "abc" gets size 3 but takes 4 + 4 + 3 +
    // 1 = 12 bytes.
    Bytes chunk = Text(id) + Le(static_cast<uint32_t>(body.size()), 4) + body;
    if (body.size() % 2 != 0)
        chunk.push_back(0);
    return chunk;
}

Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    // Bytes for one sample of every channel, with bits rounded up to whole bytes: mono 16-bit
    // gives 2, and at 16000 Hz a byte rate of 32000. The record is the 16-byte form, without the
    // extra size field that WaveFile writes.
    const uint16_t align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    return Chunk("fmt ", Le(tag, 2) + Le(channels, 2) + Le(rate, 4) + Le(rate * align, 4) + Le(align, 2) +
                             Le(bits, 2));
}

Bytes Riff(const Bytes& chunks) {
    // The size covers the four bytes of "WAVE" and the chunks but not the first eight bytes, so it
    // is the file size less 8.
    return Text("RIFF") + Le(static_cast<uint32_t>(chunks.size() + 4), 4) + Text("WAVE") + chunks;
}

Bytes PcmBytes(const std::vector<short>& samples) {
    Bytes b;
    for (short s : samples)
        b = b + Le(static_cast<uint16_t>(s), 2);
    return b;
}

uint32_t Get32(const Bytes& b, size_t at) {
    // The top byte is made unsigned before the shift, because shifting a value of 128 or more by
    // 24 does not fit an int. The caller must know that four bytes exist at this offset.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

std::vector<short> ReadAll(WaveFile& wav) {
    std::vector<short> all;
    short frame[480];
    // Stops at zero and at a negative result alike, so a read error looks like the end of the
    // file; callers compare the number of samples.
    for (int n; (n = wav.Read(frame, 480)) > 0;)
        all.insert(all.end(), frame, frame + n);
    return all;
}

class WaveFileTest : public testing::Test {
protected:
    std::string Put(const std::string& name, const Bytes& bytes) {
        const std::string path = dir.File(name);
        // The stream is a temporary that is closed at the end of this statement, so the bytes are
        // in the file before the path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    Bytes Get(const std::string& path) {
        // A file that cannot be opened gives an empty result, which the size checks in the tests
        // then catch.
        std::ifstream file(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Asks soxi for one property of the file and cuts off the line end, so the answer can be
    // compared as plain text.
    std::string Soxi(const char* option, const std::string& path) {
        const ProgramResult run = RunProgram({"soxi", option, path});
        EXPECT_EQ(run.status, 0) << "soxi " << option << " " << path;
        std::string out = run.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    void Sox(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"sox"};
        argv.insert(argv.end(), args.begin(), args.end());
        // A failing ASSERT leaves only this function; the calling test goes on and fails again
        // where it opens the file.
        ASSERT_EQ(RunProgram(argv).status, 0) << "sox failed";
    }

    TempDir dir;
};

struct Format {
    int tag;
    int rate;
    // What soxi must answer to "-e" for a file of this format.
    const char* soxEncoding;
    int bytesPerSample;
};

const Format kFormats[] = {
    {WaveFile::FormatPCM, 16000, "Signed Integer PCM", 2},
    {WaveFile::FormatPCM, 8000, "Signed Integer PCM", 2},
    {WaveFile::FormatAlaw, 16000, "A-law", 1},
    {WaveFile::FormatAlaw, 8000, "A-law", 1},
};

// Each supported format: written by us, accepted by soxi as what it is, and
// read back by us as the same tone at 16 kHz.
TEST_F(WaveFileTest, EachFormatRoundTripsAndSatisfiesSoxi) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(std::to_string(f.tag) + " at " + std::to_string(f.rate));
        const std::string path = dir.File("out" + std::to_string(f.tag) + "_" + std::to_string(f.rate) + ".wav");
        const int frames = 20;
        // 30 ms of samples, 480 at 16000 Hz and 240 at 8000 Hz, so twenty writes make 0.6 seconds.
        const int perFrame = f.rate * 3 / 100;
        const std::vector<short> in = tone::Make(1000, 12000, f.rate, frames * perFrame);

        WaveFile wav;
        ASSERT_EQ(wav.Create(path.c_str(), f.tag, f.rate), 0);
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(wav.Write(in.data() + i * perFrame, perFrame), perFrame);
        ASSERT_EQ(wav.Close(), 0);

        const Bytes file = Get(path);
        const uint32_t dataSize = static_cast<uint32_t>(in.size() * f.bytesPerSample);
        // The header takes 46 bytes: 12 for RIFF and WAVE, 8 + 18 for the format chunk and 8 for
        // the head of the data chunk. The RIFF size leaves out the first eight, hence 38 below.
        ASSERT_EQ(file.size(), 46 + dataSize);
        EXPECT_EQ(Get32(file, 4), dataSize + 38);
        EXPECT_EQ(Get16(file, 20), f.tag);
        EXPECT_EQ(Get32(file, 28), static_cast<uint32_t>(f.rate * f.bytesPerSample));
        EXPECT_EQ(Get32(file, 42), dataSize);

        EXPECT_EQ(Soxi("-t", path), "wav");
        EXPECT_EQ(Soxi("-r", path), std::to_string(f.rate));
        EXPECT_EQ(Soxi("-c", path), "1");
        EXPECT_EQ(Soxi("-s", path), std::to_string(in.size()));
        EXPECT_EQ(Soxi("-e", path), f.soxEncoding);

        ASSERT_EQ(wav.Open(path.c_str()), 0);
        const std::vector<short> out = ReadAll(wav);
        // An 8 kHz file reads as twice its samples, 4800 becoming 9600. A-law and the change of
        // rate both alter single samples, so the tone's pitch and level are compared instead.
        EXPECT_EQ(out.size(), in.size() * (16000 / f.rate));
        const std::vector<short> settled = tone::Slice(out, 120);
        EXPECT_NEAR(tone::Frequency(settled, 16000), 1000, 0.5);
        EXPECT_NEAR(tone::LevelDb(settled), tone::LevelDb(in), 1.0);
    }
}

TEST_F(WaveFileTest, HeaderOfWrittenFiles) {
    const std::string pcm = dir.File("pcm.wav");
    WaveFile wav;
    std::vector<short> frame(480, 0);
    ASSERT_EQ(wav.Create(pcm.c_str(), WaveFile::FormatPCM, 16000), 0);
    ASSERT_EQ(wav.Write(frame.data(), 480), 480);
    ASSERT_EQ(wav.Close(), 0);
    const Bytes p = Get(pcm);
    // 480 samples are 960 bytes, so the file has 1006 and the RIFF size is 998. The format record
    // is 18 bytes long, its last field being an extra size of zero.
    const Bytes expected = Text("RIFF") + Le(998, 4) + Text("WAVE") + Text("fmt ") + Le(18, 4) + Le(1, 2) +
                           Le(1, 2) + Le(16000, 4) + Le(32000, 4) + Le(2, 2) + Le(16, 2) + Le(0, 2) + Text("data") +
                           Le(960, 4);
    ASSERT_EQ(p.size(), 1006u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 46), expected);

    const std::string alaw = dir.File("alaw.wav");
    ASSERT_EQ(wav.Create(alaw.c_str(), WaveFile::FormatAlaw, 8000), 0);
    ASSERT_EQ(wav.Write(frame.data(), 240), 240);
    ASSERT_EQ(wav.Close(), 0);
    const Bytes a = Get(alaw);
    ASSERT_EQ(a.size(), 286u);
    // One byte for each sample: 46 + 240 = 286 bytes in the file, less 8. The byte rate equals the
    // sample rate and a block is one byte.
    EXPECT_EQ(Get32(a, 4), 278u);
    EXPECT_EQ(Get32(a, 28), 8000u);
    EXPECT_EQ(Get16(a, 32), 1);
    EXPECT_EQ(Get16(a, 34), 8);
    EXPECT_EQ(Get32(a, 42), 240u);
    EXPECT_EQ(a[46], 0xD5);  // silence in A-law
}

// A data chunk of odd size is followed by a pad byte that the RIFF size
// counts; outside readers and our own reader agree on the sample count.
TEST_F(WaveFileTest, OddDataGetsItsPadByte) {
    const std::string path = dir.File("odd.wav");
    std::vector<unsigned char> codes(241);
    for (size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<unsigned char>(i);
    WaveFile wav;
    ASSERT_EQ(wav.Create(path.c_str(), WaveFile::FormatAlaw, 8000), 0);
    // Through the unsigned char pointer the values are taken as A-law codes and stored unchanged,
    // which allows an odd number of bytes.
    ASSERT_EQ(wav.Write(codes.data(), 241), 241);
    ASSERT_EQ(wav.Close(), 0);
    const Bytes file = Get(path);
    ASSERT_EQ(file.size(), 46u + 241 + 1);
    // The RIFF size is 280 and includes the pad byte, while the data size stays at 241.
    EXPECT_EQ(Get32(file, 4), file.size() - 8);
    EXPECT_EQ(Get32(file, 42), 241u);
    EXPECT_EQ(file.back(), 0);
    EXPECT_EQ(Soxi("-s", path), "241");

    ASSERT_EQ(wav.Open(path.c_str()), 0);
    std::vector<unsigned char> back(300);
    // More is asked for than there is: a result of 242 would mean that the pad byte was read as
    // audio.
    ASSERT_EQ(wav.Read(back.data(), 300), 241);
    back.resize(241);
    EXPECT_EQ(back, codes);
}

TEST_F(WaveFileTest, FilesMadeBySoxReadAsTheirTone) {
    struct Case {
        const char* name;
        std::vector<std::string> format;
    };
    const Case cases[] = {
        {"pcm16k.wav", {"-r", "16000", "-e", "signed", "-b", "16"}},
        {"pcm8k.wav", {"-r", "8000", "-e", "signed", "-b", "16"}},
        {"alaw8k.wav", {"-r", "8000", "-e", "a-law"}},
        {"alaw16k.wav", {"-r", "16000", "-e", "a-law"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        // No dither, no input file, one channel. The format options have to stand before the path,
        // because sox applies them to the file that follows.
        std::vector<std::string> args = {"-D", "-n", "-c", "1"};
        args.insert(args.end(), c.format.begin(), c.format.end());
        args.insert(args.end(), {path, "synth", "0.6", "sine", "1000", "vol", "0.5"});
        Sox(args);
        WaveFile wav;
        ASSERT_EQ(wav.Open(path.c_str()), 0);
        const std::vector<short> out = ReadAll(wav);
        // 0.6 seconds at 16 kHz for every case; the 8 kHz files hold 4800 samples and are doubled
        // on reading.
        EXPECT_EQ(out.size(), 9600u);
        const std::vector<short> settled = tone::Slice(out, 120);
        EXPECT_NEAR(tone::Frequency(settled, 16000), 1000, 0.5);
        // Half of full scale is -6.02 dB, and the mean level of a sine lies 3.01 dB below its
        // peak.
        EXPECT_NEAR(tone::LevelDb(settled), -9.03, 0.5);  // a sine at half of full scale
    }
}

// A format the reader cannot deliver is refused at Open, and the object is
// closed again: the next Open reads the next file.
TEST_F(WaveFileTest, UnsupportedFormatsAreRefusedAndClosed) {
    const std::string good = Put("good.wav", Riff(Fmt(1, 1, 16000, 16) + Chunk("data", PcmBytes({7, 8, 9}))));
    struct Case {
        const char* name;
        std::vector<std::string> format;
    };
    // Each of these is a proper file that differs from the supported formats in its channels,
    // rate, sample size or coding.
    const Case made[] = {
        {"stereo.wav", {"-r", "16000", "-c", "2", "-e", "signed", "-b", "16"}},
        {"cd.wav", {"-r", "44100", "-c", "1", "-e", "signed", "-b", "16"}},
        {"pcm8bit.wav", {"-r", "8000", "-c", "1", "-e", "unsigned", "-b", "8"}},
        {"ulaw.wav", {"-r", "8000", "-c", "1", "-e", "u-law"}},
        {"float.wav", {"-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32"}},
        {"adpcm.wav", {"-r", "8000", "-c", "1", "-e", "ima-adpcm"}},
    };
    std::vector<std::string> refused;
    for (const Case& c : made) {
        std::vector<std::string> args = {"-D", "-n"};
        args.insert(args.end(), c.format.begin(), c.format.end());
        args.insert(args.end(), {dir.File(c.name), "synth", "0.1", "sine", "1000"});
        Sox(args);
        refused.push_back(dir.File(c.name));
    }
    const std::vector<short> silence(8, 0);
    // The chunks are both valid here, only in the wrong order: the format has to be known when the
    // data chunk is reached.
    refused.push_back(Put("fmt-after-data.wav", Riff(Chunk("data", PcmBytes(silence)) + Fmt(1, 1, 16000, 16))));
    refused.push_back(Put("no-data.wav", Riff(Fmt(1, 1, 16000, 16))));
    // A format record of 8 bytes ends before the byte rate, block size and bits.
    refused.push_back(Put("short-fmt.wav", Riff(Chunk("fmt ", Le(1, 2) + Le(1, 2) + Le(16000, 4)) +
                                                Chunk("data", PcmBytes(silence)))));
    refused.push_back(Put("not-riff.wav", Text("RIFX") + Le(36, 4) + Text("WAVE")));
    refused.push_back(Put("not-wave.wav", Text("RIFF") + Le(4, 4) + Text("AVI ")));
    // The RIFF size of 4 covers only "WAVE", so the format chunk behind it lies outside the form.
    refused.push_back(Put("empty-form.wav", Text("RIFF") + Le(4, 4) + Text("WAVE") + Fmt(1, 1, 16000, 16)));
    refused.push_back(Put("truncated.wav", Text("RIFF")));
    refused.push_back(Put("empty.wav", {}));

    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        WaveFile wav;
        EXPECT_EQ(wav.Open(path.c_str()), WaveFile::ErrorFormat);
        short samples[16];
        EXPECT_EQ(wav.Read(samples, 16), 0);
        ASSERT_EQ(wav.Open(good.c_str()), 0);
        // Open also returns 0 when the object still holds a file, so its result alone proves
        // little. The three samples, ending in 9, show that the good file is the one being read.
        EXPECT_EQ(wav.Read(samples, 16), 3);
        EXPECT_EQ(samples[2], 9);
    }
}

// Chunks the reader does not know are stepped over by their size and pad
// byte, a longer format record by its size.
TEST_F(WaveFileTest, WalksOddChunksAndLongFormatRecords) {
    // The extra size of 22 makes this record 40 bytes long. The filler is not zero, so reading on
    // from inside it would not find a chunk.
    const Bytes longFmt = Chunk("fmt ", Le(1, 2) + Le(1, 2) + Le(16000, 4) + Le(32000, 4) + Le(2, 2) + Le(16, 2) +
                                            Le(22, 2) + Bytes(22, 0xEE));
    // The bodies of 3 and 1 bytes each have a pad byte. A reader that missed one would look for
    // the next id a byte too early.
    const std::string path = Put("odd.wav", Riff(Chunk("LIST", Text("abc")) + longFmt + Chunk("junk", Text("x")) +
                                                 Chunk("data", PcmBytes({100, -200, 300}))));
    WaveFile wav;
    ASSERT_EQ(wav.Open(path.c_str()), 0);
    EXPECT_EQ(ReadAll(wav), (std::vector<short>{100, -200, 300}));
}

// A data chunk that claims more than the file holds reads as what is there.
TEST_F(WaveFileTest, DataIsReadNoFurtherThanTheFileHolds) {
    // Put together by hand because Chunk would write the true size: the header claims 100000 bytes
    // and only 200 follow, which is 100 samples.
    const Bytes data = Text("data") + Le(100000, 4) + PcmBytes(std::vector<short>(100, 1234));
    const std::string path = Put("short.wav", Riff(Fmt(1, 1, 16000, 16) + data));
    WaveFile wav;
    ASSERT_EQ(wav.Open(path.c_str()), 0);
    EXPECT_EQ(ReadAll(wav).size(), 100u);

    // The same through the A-law read.
    WaveFile codes;
    ASSERT_EQ(codes.Open(path.c_str()), 0);
    std::vector<unsigned char> out(1000);
    // The file is PCM, so each 16-bit sample becomes one code and the count is again 100, not 200.
    EXPECT_EQ(codes.Read(out.data(), 1000), 100);
    EXPECT_EQ(codes.Read(out.data(), 1000), 0);
}

TEST_F(WaveFileTest, EightKilohertzReadsTakeHalfAsManySamples) {
    const std::string path = Put("8k.wav", Riff(Fmt(1, 1, 8000, 16) + Chunk("data", PcmBytes(std::vector<short>(600, 500)))));
    WaveFile wav;
    ASSERT_EQ(wav.Open(path.c_str()), 0);
    short frame[480];
    // The count returned is in 16 kHz samples. The file's 600 samples come out as 480, 480 and
    // 240, and then nothing.
    EXPECT_EQ(wav.Read(frame, 480), 480);  // 240 of the file's samples
    EXPECT_EQ(wav.Read(frame, 480), 480);
    // The last 120 file samples come whole in the next read, not in pieces.
    EXPECT_EQ(wav.Read(frame, 480), 240);
    EXPECT_EQ(wav.Read(frame, 480), 0);
}

TEST_F(WaveFileTest, CodesInAndOut) {
    const std::vector<short> samples = {0, 1000, -1000, 32767, -32768, 12345};
    std::vector<unsigned char> codes(samples.size());
    // A-law loses precision, so the PCM file is compared below with the expanded codes and not
    // with these samples.
    LinearToAlaw(samples.data(), codes.data(), static_cast<int>(samples.size()));
    const int n = static_cast<int>(samples.size());

    // PCM files: codes are expanded on writing and samples encoded on reading.
    const std::string pcm = dir.File("pcm.wav");
    WaveFile wav;
    ASSERT_EQ(wav.Create(pcm.c_str(), WaveFile::FormatPCM, 16000), 0);
    ASSERT_EQ(wav.Write(codes.data(), n), n);
    ASSERT_EQ(wav.Close(), 0);
    std::vector<short> expanded(samples.size());
    AlawToLinear(codes.data(), expanded.data(), n);
    const Bytes pcmFile = Get(pcm);
    EXPECT_EQ(Bytes(pcmFile.begin() + 46, pcmFile.end()), PcmBytes(expanded));
    ASSERT_EQ(wav.Open(pcm.c_str()), 0);
    std::vector<unsigned char> back(16);
    ASSERT_EQ(wav.Read(back.data(), 16), n);
    // Encoding an expanded code gives the same code again, so the way through the PCM file loses
    // nothing more.
    EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + n), codes);
    wav.Close();

    // A-law files: codes go in as they are, samples are encoded.
    const std::string alaw = dir.File("alaw.wav");
    ASSERT_EQ(wav.Create(alaw.c_str(), WaveFile::FormatAlaw, 16000), 0);
    ASSERT_EQ(wav.Write(samples.data(), n), n);
    ASSERT_EQ(wav.Close(), 0);
    const Bytes alawFile = Get(alaw);
    EXPECT_EQ(Bytes(alawFile.begin() + 46, alawFile.end()), codes);
    ASSERT_EQ(wav.Open(alaw.c_str()), 0);
    ASSERT_EQ(wav.Read(back.data(), 16), n);
    EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + n), codes);
}

TEST_F(WaveFileTest, OneFileAtATime) {
    const std::string first = dir.File("first.wav");
    const std::string second = dir.File("second.wav");
    const short samples[2] = {1, 2};
    WaveFile wav;
    ASSERT_EQ(wav.Create(first.c_str(), WaveFile::FormatPCM, 16000), 0);
    // While a file is open, Create reports an error but Open returns 0 without looking at the new
    // name. Both leave the current file untouched.
    EXPECT_EQ(wav.Create(second.c_str(), WaveFile::FormatPCM, 16000), -1);
    EXPECT_EQ(wav.Open(second.c_str()), 0);  // keeps the file it has
    ASSERT_EQ(wav.Write(samples, 2), 2);
    ASSERT_EQ(wav.Close(), 0);
    // The header and two samples, 46 + 4 bytes, so the two refused calls did not disturb the
    // recording.
    EXPECT_EQ(Get(first).size(), 50u);
    EXPECT_FALSE(std::ifstream(second).good());

    ASSERT_EQ(wav.Open(first.c_str()), 0);
    // The second file does not exist, so 0 can only mean that the first is still held; the two
    // samples read next come from it.
    EXPECT_EQ(wav.Open(second.c_str()), 0);
    short back[4];
    EXPECT_EQ(wav.Read(back, 4), 2);
}

TEST_F(WaveFileTest, ErrorsWithoutAFile) {
    WaveFile wav;
    short samples[4] = {};
    unsigned char codes[4] = {};
    // Without a file, writing is an error while reading just yields nothing, the same as at the
    // end of a file.
    EXPECT_EQ(wav.Write(samples, 4), -1);
    EXPECT_EQ(wav.Write(codes, 4), -1);
    EXPECT_EQ(wav.Read(samples, 4), 0);
    EXPECT_EQ(wav.Read(codes, 4), 0);
    EXPECT_EQ(wav.ReadHeader(), -1);
    EXPECT_EQ(wav.Close(), 0);
    EXPECT_EQ(wav.Open(dir.File("missing.wav").c_str()), -1);
    // A file that cannot be made gives -2, distinct from the -1 of an object already in use.
    EXPECT_EQ(wav.Create(dir.File("no/such/folder.wav").c_str(), WaveFile::FormatPCM, 16000), -2);
    // The format is checked before the file is made, so a refused Create leaves nothing behind on
    // disk.
    EXPECT_EQ(wav.Create(dir.File("mulaw.wav").c_str(), 7, 8000), WaveFile::ErrorFormat);
    EXPECT_FALSE(std::ifstream(dir.File("mulaw.wav")).good());
}

// An object that read a file before starts a new recording from nothing.
TEST_F(WaveFileTest, ReusedObjectWritesItsOwnSizes) {
    // The old file has 100 bytes of data against 20 in the new one. A count carried over from
    // reading would show in the sizes below: 46 + 20 = 66 in the file, 58 in the RIFF field.
    const std::string old = Put("old.wav", Riff(Fmt(1, 1, 16000, 16) + Chunk("data", PcmBytes(std::vector<short>(50, 3)))));
    const std::string fresh = dir.File("fresh.wav");
    WaveFile wav;
    ASSERT_EQ(wav.Open(old.c_str()), 0);
    ASSERT_EQ(wav.Close(), 0);
    ASSERT_EQ(wav.Create(fresh.c_str(), WaveFile::FormatPCM, 16000), 0);
    const short samples[10] = {};
    ASSERT_EQ(wav.Write(samples, 10), 10);
    ASSERT_EQ(wav.Close(), 0);
    const Bytes file = Get(fresh);
    EXPECT_EQ(file.size(), 66u);
    EXPECT_EQ(Get32(file, 42), 20u);
    EXPECT_EQ(Get32(file, 4), 58u);
}

// A full disk must not lose a recording silently.
TEST_F(WaveFileTest, FailedWritesAreReported) {
    WaveFile wav;
    // On Linux this device can be opened, but writing to it fails as on a full disk, so Create
    // succeeds.
    ASSERT_EQ(wav.Create("/dev/full", WaveFile::FormatPCM, 16000), 0);
    const std::vector<short> frame(480, 100);
    int failures = 0;
    // Which Write fails first is left open, as output may be held in a buffer for a while. At
    // least one of the twenty must report it, and Close must fail as well.
    for (int i = 0; i < 20; ++i)
        failures += wav.Write(frame.data(), 480) < 0;
    EXPECT_GT(failures, 0);
    EXPECT_EQ(wav.Close(), -1);
}

}  // namespace
