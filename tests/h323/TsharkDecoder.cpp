/*
 * Lets tests check encoded H.323 messages against tshark's reading of them. The byte vectors are
 * written out as a hex dump, turned into a capture by text2pcap and decoded by tshark, whose JSON
 * output is flattened into one field list per packet. The entry points for raw messages differ in
 * the options they pass to the shared Run step, and the TPKT one also adds a header first; an
 * existing capture skips the text2pcap step. Tests then query the returned packets by field name,
 * or hand them to ExpectTsharkFields, which also rejects packets tshark itself complains about.
 */
#include "tests/h323/TsharkDecoder.h"

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Just enough JSON for tshark's output: objects, arrays, strings and bare
// words. Scalars are collected with the key they stand under.
class JsonFlattener {
public:
    explicit JsonFlattener(const std::string& text) : text_(text) {}

    // The top-level array, one list of pairs per element.
    std::vector<TsharkPacket> Packets() {
        // Output that doesn't start with an array, such as the empty output of a failed run, gives
        // an empty list rather than an error.
        std::vector<TsharkPacket> packets;
        Skip();
        if (!Eat('['))
            return packets;
        while (Skip(), pos_ < text_.size() && text_[pos_] != ']') {
            packets.emplace_back();
            // Must be set again for each element, because emplace_back may move the earlier
            // packets and leave the old pointer dangling.
            out_ = &packets.back().fields;
            Value("");
            Skip();
            Eat(',');
        }
        return packets;
    }

private:
    void Skip() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                                        text_[pos_] == '\t'))
            ++pos_;
    }
    bool Eat(char c) {
        Skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Expects pos_ on the opening quote. An unterminated string leaves pos_ one past the end,
    // which is why the other methods test pos_ < size or >= size and never equality.
    std::string String() {
        std::string s;
        ++pos_;  // the opening quote
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c == '\\' && pos_ < text_.size()) {
                char e = text_[pos_++];
                if (e == 'u' && pos_ + 4 <= text_.size()) {
                    s += static_cast<char>(std::strtol(text_.substr(pos_, 4).c_str(), nullptr, 16) & 0xFF);
                    pos_ += 4;
                    continue;
                }
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            s += c;
        }
        ++pos_;  // the closing quote
        return s;
    }
    // Recurses through the nesting but records only scalars, under their nearest key.
    // {"a":{"b":"1","c":["2","3"]}} becomes (b,1), (c,2), (c,3): object names vanish, array
    // elements repeat the array's key, and duplicate keys are all kept in order.
    void Value(const std::string& key) {
        Skip();
        if (pos_ >= text_.size())
            return;
        char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            // Eat consumes the closing brace when it is there; the size test ends the loop when
            // the text is cut short.
            while (!Eat('}') && pos_ < text_.size()) {
                Skip();
                std::string name = String();
                Eat(':');
                Value(name);
                Eat(',');
            }
            return;
        }
        if (c == '[') {
            ++pos_;
            while (!Eat(']') && pos_ < text_.size()) {
                Value(key);
                Eat(',');
            }
            return;
        }
        if (c == '"') {
            out_->emplace_back(key, String());
            return;
        }
        // Numbers, true, false and null are stored as the text they are written in, so comparisons
        // with them are string comparisons too.
        std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
               text_[pos_] != '\n')
            ++pos_;
        out_->emplace_back(key, text_.substr(start, pos_ - start));
    }

    // A reference, not a copy: the string has to outlive the flattener.
    const std::string& text_;
    std::size_t pos_ = 0;
    std::vector<std::pair<std::string, std::string>>* out_ = nullptr;
};

}  // namespace

std::vector<std::string> TsharkPacket::Values(const std::string& field) const {
    std::vector<std::string> values;
    for (const auto& f : fields) {
        if (f.first == field)
            values.push_back(f.second);
    }
    return values;
}

bool TsharkPacket::Has(const std::string& field, const std::string& value) const {
    for (const auto& f : fields) {
        if (f.first == field && f.second == value)
            return true;
    }
    return false;
}

bool TsharkPacket::Has(const std::string& field) const {
    for (const auto& f : fields) {
        if (f.first == field)
            return true;
    }
    return false;
}

std::vector<std::string> TsharkPacket::Problems() const {
    std::vector<std::string> problems;
    std::string message;
    for (const auto& f : fields) {
        // The message is held until a severity follows, so the pairing depends on tshark listing
        // an expert entry's message before its severity.
        if (f.first == "_ws.expert.message")
            message = f.second;
        // rfind with position 0 can match only at the start, which makes this a prefix test that
        // also covers longer names.
        if (f.first.rfind("_ws.malformed", 0) == 0)
            problems.push_back(f.first + ": " + f.second);
        // Expert severity "error" (PI_ERROR, 0x00800000).
        if (f.first == "_ws.expert.severity" && f.second == "8388608")
            problems.push_back("expert error: " + message);
    }
    return problems;
}

void ExpectTsharkFields(const TsharkPacket& packet, const TsharkFields& expected) {
    for (const auto& field : expected)
        EXPECT_TRUE(packet.Has(field.first, field.second))
            << field.first << " = " << field.second
            << ", tshark has: " << ::testing::PrintToString(packet.Values(field.first));
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // problems themselves.
    EXPECT_EQ(packet.Problems(), std::vector<std::string>{});
}

namespace {

// Writes the packets as text2pcap reads them, makes the capture with the
// given text2pcap options and has tshark decode it with the given options.
std::vector<TsharkPacket> Run(const std::vector<std::vector<uint8_t>>& packets,
                              const std::vector<std::string>& captureOptions,
                              const std::vector<std::string>& decodeOptions) {
    TempDir dir;
    {
        // The inner scope closes the stream, so the dump is flushed to disk before text2pcap opens
        // it.
        std::ofstream hex(dir.File("packets.txt"));
        for (const auto& packet : packets) {
            char line[32];
            for (std::size_t i = 0; i < packet.size(); ++i) {
                if (i % 16 == 0) {
                    // Each row of 16 bytes starts with its offset in hex, and text2pcap starts a
                    // new packet when the offset returns to 0. A packet of 18 bytes gives a row at
                    // 000000 with 16 bytes and one at 000010 with 2.
                    std::snprintf(line, sizeof line, "%s%06zx", i == 0 ? "" : "\n", i);
                    hex << line;
                }
                std::snprintf(line, sizeof line, " %02x", packet[i]);
                hex << line;
            }
            hex << "\n";
        }
    }
    std::vector<std::string> make = {"text2pcap", "-q"};
    // Options go before the two file names, which text2pcap takes by position as input and output.
    make.insert(make.end(), captureOptions.begin(), captureOptions.end());
    make.push_back(dir.File("packets.txt"));
    make.push_back(dir.File("packets.pcap"));
    ProgramResult made = RunProgram(make);
    // The checks here are EXPECT, since GoogleTest's ASSERT macros return without a value and
    // can't be used in a function that returns one.
    EXPECT_EQ(made.status, 0) << "text2pcap is needed (package wireshark-common)";
    std::vector<std::string> read = {"tshark", "-n", "-r", dir.File("packets.pcap")};
    read.insert(read.end(), decodeOptions.begin(), decodeOptions.end());
    read.push_back("-T");
    read.push_back("json");
    ProgramResult decodedRun = RunProgram(read);
    EXPECT_EQ(decodedRun.status, 0) << "tshark is needed (package tshark)";
    // Setting the variable to anything, even an empty value, prints the raw JSON, which helps to
    // find the field names a test should ask for.
    if (std::getenv("TYXORA_TSHARK_DUMP") != nullptr)
        std::fprintf(stderr, "%s\n", decodedRun.out.c_str());
    std::vector<TsharkPacket> decoded = JsonFlattener(decodedRun.out).Packets();
    // Result i belongs to input i only when the counts agree. The shorter or longer list is still
    // returned, so a caller that indexes it must check its size first.
    if (decoded.size() != packets.size())
        ADD_FAILURE() << "tshark decoded " << decoded.size() << " of " << packets.size() << " packets:\n"
                      << decodedRun.out;
    return decoded;
}

}  // namespace

std::vector<TsharkPacket> TsharkDecode(const std::vector<std::vector<uint8_t>>& packets,
                                       const std::string& dissector) {
    // The user_dlts entry binds link type 147 to the dissector; its two zeros are the header and
    // trailer sizes, so the whole packet goes to the dissector.
    return Run(packets, {"-l", "147"},
               {"-o", "uat:user_dlts:\"User 0 (DLT=147)\",\"" + dissector + "\",\"0\",\"\",\"0\",\"\""});
}

std::vector<TsharkPacket> TsharkDecodeTpkt(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<std::vector<uint8_t>> packets;
    for (const auto& frame : frames) {
        // The TPKT length counts its own four octets and is sent high octet first: a frame of 300
        // octets gives 304, or 03 00 01 30. Two octets limit a frame to 65531.
        std::size_t length = frame.size() + 4;
        std::vector<uint8_t> packet = {3, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        packet.insert(packet.end(), frame.begin(), frame.end());
        packets.push_back(packet);
    }
    // text2pcap adds dummy TCP headers with these ports, and tshark picks the protocol by port, so
    // no decode options are needed.
    return Run(packets, {"-T", "1720,1720"}, {});
}

std::vector<TsharkPacket> TsharkDecodeCapture(const std::string& file, const std::vector<std::string>& options) {
    std::vector<std::string> read = {"tshark", "-n", "-r", file};
    read.insert(read.end(), options.begin(), options.end());
    read.push_back("-T");
    read.push_back("json");
    ProgramResult decoded = RunProgram(read);
    EXPECT_EQ(decoded.status, 0) << "tshark is needed (package tshark)";
    if (std::getenv("TYXORA_TSHARK_DUMP") != nullptr)
        std::fprintf(stderr, "%s\n", decoded.out.c_str());
    // The packet count isn't checked here, because a display filter among the options may rightly
    // drop packets.
    return JsonFlattener(decoded.out).Packets();
}

std::vector<TsharkPacket> TsharkDecodeRas(const std::vector<std::vector<uint8_t>>& datagrams) {
    // As with TCP, the dummy UDP port selects the protocol, but datagrams need no length header in
    // front.
    return Run(datagrams, {"-u", "1719,1719"}, {});
}
