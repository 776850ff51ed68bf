#pragma once
// Runs our encodings through tshark, the outside decoder that checks our
// codecs: raw PER goes into a capture of link type 147 (text2pcap), which
// tshark decodes with the named dissector as that link type's protocol;
// call-signalling frames go into TCP segments to port 1720 inside TPKT.
// tshark prints JSON, which is flattened into (field, value) pairs per packet.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TsharkPacket {
    std::vector<std::pair<std::string, std::string>> fields;

    // The values of a field, in the order tshark shows them.
    std::vector<std::string> Values(const std::string& field) const;
    bool Has(const std::string& field, const std::string& value) const;
    bool Has(const std::string& field) const;
    // The malformed-packet marks and expert errors, as "field: message".
    std::vector<std::string> Problems() const;
};

using TsharkFields = std::vector<std::pair<std::string, std::string>>;

// Fails the calling test for each expected (field, value) the packet lacks,
// and for each malformed mark or expert error it carries.
void ExpectTsharkFields(const TsharkPacket& packet, const TsharkFields& expected);

// The packets as tshark decodes them; fails the calling test (and returns
// fewer packets) when text2pcap or tshark cannot run.
std::vector<TsharkPacket> TsharkDecode(const std::vector<std::vector<uint8_t>>& packets,
                                       const std::string& dissector);
// Call-signalling frames (Q.931, with H.225.0 in the User-user element) as
// tshark decodes them inside TPKT on TCP port 1720, one frame per segment.
std::vector<TsharkPacket> TsharkDecodeTpkt(const std::vector<std::vector<uint8_t>>& frames);
// The packets of a capture file as tshark decodes them with the options
// (decode-as rules, a display filter).
std::vector<TsharkPacket> TsharkDecodeCapture(const std::string& file, const std::vector<std::string>& options);

// RAS datagrams as tshark decodes them on UDP port 1719, one per packet.
std::vector<TsharkPacket> TsharkDecodeRas(const std::vector<std::vector<uint8_t>>& datagrams);
