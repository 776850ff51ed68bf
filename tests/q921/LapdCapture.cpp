/*
 * Writes the frames as a text hex dump, has text2pcap make a capture of it and returns the packets
 * tshark decodes from that.
 */
#include "tests/q921/LapdCapture.h"

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

std::vector<TsharkPacket> DecodeLapd(const std::vector<IsdnWire::Frame>& frames,
                                     const std::vector<std::string>& options) {
    TempDir dir;
    {
        // The enclosing block closes the stream, and so flushes it, before text2pcap opens the
        // file.
        std::ofstream hex(dir.File("frames.txt"));
        for (const auto& frame : frames) {
            char text[32];
            hex << (frame.fromUser ? "O" : "I");
            for (std::size_t i = 0; i < frame.bytes.size(); ++i) {
                // An offset opens each row of 16 octets; a 20-octet frame becomes a row at 000000
                // and one at 000010. Offset zero is what starts a new packet.
                if (i % 16 == 0) {
                    std::snprintf(text, sizeof text, "%s%06zx", i == 0 ? " " : "\n", i);
                    hex << text;
                }
                std::snprintf(text, sizeof text, " %02x", frame.bytes[i]);
                hex << text;
            }
            hex << "\n";
        }
    }
    ProgramResult made =
        RunProgram({"text2pcap", "-q", "-D", "-l", "203", dir.File("frames.txt"), dir.File("frames.pcap")});
    EXPECT_EQ(made.status, 0) << "text2pcap is needed (package wireshark-common)";
    std::vector<TsharkPacket> packets = TsharkDecodeCapture(dir.File("frames.pcap"), options);
    EXPECT_EQ(packets.size(), frames.size()) << "tshark decoded another number of frames";
    return packets;
}
