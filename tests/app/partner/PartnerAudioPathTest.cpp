// The four audio paths of partner links, each between a device and a link
// that records what it is given: the client's frames are the A-law of its
// decimated microphone (checked with sox), a 1 kHz tone crosses every path
// in the path's own format with its frequency and level, the server's
// receiver stamps frames in the media engine's units and drops what no
// device takes.

#include "app/partner/PCPartnerAudioReceiver.h"
#include "app/partner/PCPartnerAudioSender.h"
#include "app/partner/POTSPartnerAudioReceiver.h"
#include "app/partner/POTSPartnerAudioSender.h"
#include "app/partner/PartnerAudioLink.h"

#include "kernel/OSBuf.h"
#include "media/FIR.h"
#include "media/PhoneDeviceId.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The link side of a path: keeps every frame's bytes.
class RecordingLink : public PartnerAudioLink {
public:
    void SendAudioFrame(OSBuf* buf) override {
        frames.emplace_back(buf->data, buf->data + buf->length);
        kinds.push_back(buf->kind);
        buf->Free();
    }
    void CountReceiveDiscard() override { ++discards; }

    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> kinds;
    int discards = 0;
};

// The device side of a path: keeps every buffer it is given.
class RecordingDevice : public OSIO {
public:
    int DataIndication(OSBuf* buf) override {
        frames.emplace_back(buf->data, buf->data + buf->length);
        kinds.push_back(buf->kind);
        buf->Free();
        return 0;
    }
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> kinds;
};

std::vector<unsigned char> Bytes(const short* samples, size_t n) {
    std::vector<unsigned char> out(n * sizeof(short));
    std::memcpy(out.data(), samples, out.size());
    return out;
}

std::vector<short> Samples(const std::vector<unsigned char>& bytes, size_t skip = 0) {
    std::vector<short> out((bytes.size() - skip) / 2);
    std::memcpy(out.data(), bytes.data() + skip, out.size() * sizeof(short));
    return out;
}

// A buffer as a device hands it over: an optional timestamp, then samples.
OSBuf* Block(const short* samples, size_t n, bool stamped, uint32_t stamp = 0) {
    OSBuf* buf = OSBuf::Alloc(static_cast<int>(n * sizeof(short) + 8));
    buf->PushData(reinterpret_cast<const unsigned char*>(samples), static_cast<unsigned short>(n * sizeof(short)));
    if (stamped)
        buf->PushData(reinterpret_cast<const unsigned char*>(&stamp), 4);
    return buf;
}

OSBuf* Frame(const std::vector<unsigned char>& bytes) {
    OSBuf* buf = OSBuf::Alloc(static_cast<int>(bytes.size() + 8));
    buf->PushData(bytes.data(), static_cast<unsigned short>(bytes.size()));
    return buf;
}

template <typename T>
std::vector<T> Joined(const std::vector<std::vector<T>>& parts) {
    std::vector<T> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// sox converts raw 8 kHz audio between encodings.
std::vector<unsigned char> Sox(TempDir& dir, const std::vector<unsigned char>& input, const char* from,
                               const char* fromBits, const char* to, const char* toBits) {
    const std::string in = dir.File("in.raw");
    const std::string out = dir.File("out.raw");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
    const ProgramResult run = RunProgram({"sox", "-D", "-t", "raw", "-r", "8000", "-c", "1", "-e", from, "-b",
                                          fromBits, in, "-t", "raw", "-r", "8000", "-c", "1", "-e", to, "-b",
                                          toBits, out});
    EXPECT_EQ(run.status, 0) << "sox failed";
    std::ifstream file(out, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

constexpr int kToneHz = 1000;
constexpr double kAmplitude = 10000;

// The tone's frequency and level after a path, once the filters have
// settled; level relative to the tone that went in.
void ExpectTone(const std::vector<short>& out, int rate, double levelIn) {
    const std::vector<short> settled = tone::Slice(out, rate / 50);
    EXPECT_NEAR(tone::Frequency(settled, rate), kToneHz, 5);
    EXPECT_NEAR(tone::LevelDb(settled), levelIn, 0.5);
}

TEST(PartnerAudioPath, ClientFramesAreTheAlawOfTheDecimatedInput) {
    RecordingLink link;
    POTSPartnerAudioSender sender(&link);
    // A tone under a second one near the band edge and a ramp, so that both
    // the filter and every A-law segment are used; blocks of 160 and of 480
    // samples, as the desk phone and the computer's devices deliver them.
    std::vector<short> in = tone::Make(kToneHz, 9000, 16000, 16000);
    const std::vector<short> high = tone::Make(3700, 6000, 16000, 16000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<short>(in[i] + high[i] + static_cast<int>(i % 4000) * 4 - 8000);
    std::vector<size_t> sizes;
    for (size_t at = 0; at < in.size();) {
        const size_t n = std::min<size_t>(sizes.size() % 2 == 0 ? 160 : 480, in.size() - at);
        sender.DataIndication(Block(in.data() + at, n, true, 1234));
        sizes.push_back(n);
        at += n;
    }
    ASSERT_EQ(link.frames.size(), sizes.size());
    EXPECT_EQ(link.frames[0].size(), 80u);  // a 324-byte block
    EXPECT_EQ(link.frames[1].size(), 240u);
    for (unsigned char kind : link.kinds)
        EXPECT_EQ(kind, POTSPartnerAudioSender::kKind);

    // The same input through a filter of its own, then A-law by sox. sox
    // rounds to 13 bits where G.711 keeps the 13 high bits; on samples whose
    // three low bits are clear both agree.
    FIR fir;
    fir.Init(SampleRate16k8k);
    std::vector<short> decimated(in.size() / 2);
    for (size_t at = 0, k = 0, i = 0; at < in.size(); at += sizes[k++])
        i += static_cast<size_t>(fir.Decimate(in.data() + at, static_cast<int>(sizes[k]), decimated.data() + i));
    for (short& s : decimated)
        s = static_cast<short>(s & ~7);
    TempDir dir;
    const std::vector<unsigned char> reference =
        Sox(dir, Bytes(decimated.data(), decimated.size()), "signed", "16", "a-law", "8");
    EXPECT_EQ(Joined(link.frames), reference);
}

TEST(PartnerAudioPath, ABlockOfNoMoreThanATimestampGoesOnAsItIs) {
    RecordingLink link;
    POTSPartnerAudioSender sender(&link);
    const short none[1] = {};
    sender.DataIndication(Block(none, 0, true, 0x01020304));
    ASSERT_EQ(link.frames.size(), 1u);
    EXPECT_EQ(link.frames[0].size(), 4u);
}

TEST(PartnerAudioPath, AToneCrossesEachPathInItsOwnFormat) {
    const std::vector<short> wide = tone::Make(kToneHz, kAmplitude, 16000, 480 * 33);
    const double level = tone::LevelDb(wide);
    TempDir dir;

    {
        SCOPED_TRACE("client sender: 16 kHz linear in, 8 kHz A-law out (decoded by sox)");
        RecordingLink link;
        POTSPartnerAudioSender sender(&link);
        for (size_t at = 0; at < wide.size(); at += 480)
            sender.DataIndication(Block(wide.data() + at, 480, true));
        const std::vector<short> narrow = Samples(Sox(dir, Joined(link.frames), "a-law", "8", "signed", "16"));
        EXPECT_EQ(narrow.size(), wide.size() / 2);
        ExpectTone(narrow, 8000, level);
    }
    {
        SCOPED_TRACE("client receiver: 8 kHz A-law (coded by sox) in, 16 kHz linear out");
        const std::vector<short> narrow = tone::Make(kToneHz, kAmplitude, 8000, 240 * 33);
        const std::vector<unsigned char> alaw =
            Sox(dir, Bytes(narrow.data(), narrow.size()), "signed", "16", "a-law", "8");
        RecordingLink link;
        RecordingDevice device;
        POTSPartnerAudioReceiver receiver(&link);
        receiver.Bind(&device);
        for (size_t at = 0; at < alaw.size(); at += 240)
            receiver.ReceiveAudioFrame(Frame(std::vector<unsigned char>(alaw.begin() + at, alaw.begin() + at + 240)));
        ASSERT_EQ(device.frames.size(), alaw.size() / 240);
        EXPECT_EQ(device.frames[0].size(), 960u);
        EXPECT_EQ(device.kinds[0], POTSPartnerAudioReceiver::kKind);
        ExpectTone(Samples(Joined(device.frames)), 16000, level);
    }
    {
        SCOPED_TRACE("server sender: 16 kHz linear from the output device, unchanged");
        RecordingLink link;
        PCPartnerAudioSender sender(&link);
        for (size_t at = 0; at < wide.size(); at += 480)
            sender.DataIndication(Block(wide.data() + at, 480, false));
        const std::vector<short> out = Samples(Joined(link.frames));
        EXPECT_EQ(out, wide);
        ExpectTone(out, 16000, level);
    }
    {
        SCOPED_TRACE("server receiver: 16 kHz linear to the input device, stamped");
        RecordingLink link;
        RecordingDevice device;
        PCPartnerAudioReceiver receiver(&link);
        receiver.Bind(&device);
        for (size_t at = 0; at < wide.size(); at += 480)
            receiver.ReceiveAudioFrame(Block(wide.data() + at, 480, false));
        std::vector<short> out;
        for (const auto& f : device.frames) {
            const std::vector<short> s = Samples(f, 4);
            out.insert(out.end(), s.begin(), s.end());
        }
        EXPECT_EQ(out, wide);
        ExpectTone(out, 16000, level);
    }
}

TEST(PartnerAudioPath, TheServerReceiverStampsFramesAsTheMicrophoneDoes) {
    RecordingLink link;
    RecordingDevice device;
    PCPartnerAudioReceiver receiver(&link);

    // Not taken by a device: every frame is counted and nothing passes.
    const std::vector<short> frame(480, 100);
    receiver.ReceiveAudioFrame(Block(frame.data(), 480, false));
    receiver.ReceiveAudioFrame(Block(frame.data(), 160, false));
    EXPECT_EQ(link.discards, 2);

    // 30 ms frames advance by 240, as source devices count; a 10 ms frame by 80.
    receiver.Bind(&device);
    for (size_t n : {480u, 480u, 160u, 480u})
        receiver.ReceiveAudioFrame(Block(frame.data(), n, false));
    ASSERT_EQ(device.frames.size(), 4u);
    std::vector<uint32_t> stamps;
    for (const auto& f : device.frames) {
        uint32_t stamp = 0;
        std::memcpy(&stamp, f.data(), 4);
        stamps.push_back(stamp);
    }
    EXPECT_EQ(stamps, (std::vector<uint32_t>{0, 240, 480, 560}));
    EXPECT_EQ(device.frames[0].size(), 964u);
    EXPECT_EQ(link.discards, 2);
}

TEST(PartnerAudioPath, TheServerPathsHaveNoDeskPhoneChannel) {
    RecordingLink link;
    PCPartnerAudioSender sender(&link);
    PCPartnerAudioReceiver receiver(&link);
    for (OSIO* path : {static_cast<OSIO*>(&sender), static_cast<OSIO*>(&receiver)}) {
        PhoneDeviceId id;
        id.channel = 3;
        EXPECT_EQ(path->Service(&id), 0);
        EXPECT_EQ(id.channel, PhoneDeviceId::kNoChannel);
        OSIOAddress other("x");
        EXPECT_EQ(path->Service(&other), 4);
    }
}

TEST(PartnerAudioPath, AClientReceiverWithoutADeviceDropsAndCounts) {
    RecordingLink link;
    POTSPartnerAudioReceiver receiver(&link);
    receiver.ReceiveAudioFrame(Frame(std::vector<unsigned char>(80, 0xD5)));
    EXPECT_EQ(link.discards, 1);
}

}  // namespace
