#pragma once
// The frames of a test D channel as tshark reads them: a capture of link
// type 203 (LAPD from the address field on) made by text2pcap, each frame
// marked outbound when the user side sent it and inbound when the network
// did, so that tshark tells commands from responses.

#include "tests/h323/TsharkDecoder.h"
#include "tests/support/IsdnWire.h"

#include <string>
#include <vector>

std::vector<TsharkPacket> DecodeLapd(const std::vector<IsdnWire::Frame>& frames,
                                     const std::vector<std::string>& options = {});
