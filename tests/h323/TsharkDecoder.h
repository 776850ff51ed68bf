#pragma once
// Runs raw PER through tshark, the outside decoder that checks our codec:
// the packets go into a capture of link type 147 (text2pcap), tshark
// decodes them with the named dissector as that link type's protocol and
// prints JSON, which is flattened into (field, value) pairs per packet.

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

// The packets as tshark decodes them; fails the calling test (and returns
// fewer packets) when text2pcap or tshark cannot run.
std::vector<TsharkPacket> TsharkDecode(const std::vector<std::vector<uint8_t>>& packets,
                                       const std::string& dissector);
