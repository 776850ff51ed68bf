// baresip, a phone no one here wrote, registers with the registrar of a test
// station (tyx_station with a registrar account, on SIP): the station
// challenges it, baresip proves the account's password and the station
// accepts the registration. In a network namespace of the test's own, the
// station on 127.0.0.2, baresip on 127.0.0.3.

#include "tests/app/station/StationProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

TEST(StationRegistrarPeerTest, BaresipRegistersWithTheStationsRegistrar) {
    if (!RunInNewNetNamespace())
        return;
    TempDir dir;
    StationSetup setup;
    setup.address = "127.0.0.2";
    setup.alias = "201";
    setup.name = "Registrar";
    setup.folder = dir.Path();
    setup.options = {"--registrar-account", "alice:s3cret", "--sip-port", "5064"};
    StationProcess station(setup);
    ASSERT_TRUE(station.Ready()) << station.Output();

    const std::string config = dir.File("baresip");
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    std::ofstream(config + "/config") << "poll_method epoll\n"
                                         "sip_listen 127.0.0.3:5070\n"
                                         "sip_transports udp\n"
                                         "net_interface 127.0.0.3\n"
                                         "module_path /usr/lib/baresip/modules\n"
                                         "module g711.so\n"
                                         "module_app account.so\n";
    std::ofstream(config + "/accounts") << "<sip:alice@127.0.0.2:5064>;auth_pass=s3cret;regint=600\n";
    ChildProcess baresip({"baresip", "-f", config, "-4"});
    ASSERT_TRUE(baresip.Started());
    EXPECT_TRUE(station.WaitForEvent("sip registered alice")) << station.Output();
    EXPECT_TRUE(baresip.WaitForLine("200 OK", 60000)) << baresip.Output();
}

}  // namespace
