/*
 * Packs a hold-music source into its ASN.1 value and reads the multicast address back out. The
 * address crosses between SockAddr's single number and four octets, highest byte first.
 */
#include "h323/HoldMusicArg.h"

#include "h323/tables/ZV_module.h"
#include "network/SockAddr.h"

namespace {

using Music = ZV::HoldMusicArg;
using IpAddress = ZV::TransportAddress_ipAddress;

}  // namespace

HoldMusicArg::HoldMusicArg(OSBuf* encoded) : ServiceArg(ZV_module, ZV_HoldMusicArg, encoded) {}

HoldMusicArg::HoldMusicArg(const char* name, const char* company, const SockAddr* multicast)
    : ServiceArg(ZV_module, ZV_HoldMusicArg) {
    Add(Music::name, TextOf(name));
    if (Given(company))
        Add(Music::company, company);
    if (multicast == nullptr)
        return;
    const unsigned long address = multicast->Address();
    const unsigned char ip[4] = {static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
                                 static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
    Asn& ipAddress = Add(Music::multicastAddr).Add(ZV::TransportAddress::ipAddress);
    ipAddress.Add(IpAddress::ip, ip, static_cast<int>(sizeof ip));
    ipAddress.Add(IpAddress::port, static_cast<int>(multicast->Port()));
}

void HoldMusicArg::GetMulticastAddr(SockAddr* out) const {
    if (out == nullptr)
        return;
    const Asn& ipAddress = Get(Music::multicastAddr).Get(ZV::TransportAddress::ipAddress);
    const Asn& ip = ipAddress.Get(IpAddress::ip);
    unsigned long address = 0;
    // Only an address of exactly four octets is taken; otherwise address stays 0.
    if (ip.Bytes() != nullptr && ip.Length() == 4) {
        for (int i = 0; i < 4; ++i) address = (address << 8) | ip.Bytes()[i];
    }
    const int port = ipAddress.Get(IpAddress::port).Number();
    // A port outside 16 bits becomes 0 instead of being cut down: 70000 would otherwise turn into
    // port 4464.
    out->Set(address, static_cast<unsigned short>(port >= 0 && port <= 0xFFFF ? port : 0));
}
