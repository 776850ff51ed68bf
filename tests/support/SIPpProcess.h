#pragma once
// SIPp, the SIP traffic generator, run beside a test on a local port of its
// own. The port is one that no socket of SIPp's transport holds (UDP, or
// TCP for "-t t1"/"-t tn"), and the object waits until SIPp holds it; as
// another program may take the port between the probe and SIPp's bind,
// SIPp is started again on a fresh port while it ends reporting that it
// could not bind its main socket. Stopped when the object goes, as a
// ChildProcess.
//
//     SIPpProcess sipp({"127.0.0.1:5060", "-sf", scenario, "-m", "1", "-t", "u1"});
//     ASSERT_TRUE(sipp.Started()) << sipp.Output();
//     ... sipp.Port() ...
//     EXPECT_EQ(sipp.Wait(60000), 0) << sipp.Output();

#include "tests/support/ChildProcess.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class SIPpProcess {
public:
    // Chooses a port of address for a socket type (UnusedLocalPort).
    using PortPick = std::function<unsigned short(int type, const std::string& address)>;

    // arguments: SIPp's, without the program's name and without "-i" and
    // "-p", which the object adds (address as "-i"); pick chooses the port
    // of each attempt.
    explicit SIPpProcess(const std::vector<std::string>& arguments, const std::string& address = "127.0.0.1",
                         PortPick pick = nullptr);

    // Whether SIPp runs holding its port, or has ended for a reason other
    // than its bind (Wait tells its status then).
    bool Started() const { return started_; }
    unsigned short Port() const { return port_; }
    int Wait(int ms) { return process_->Wait(ms); }
    const std::string& Output() const { return process_->Output(); }

    // Starts SIPp at most this many times before Started is false.
    static constexpr int kAttempts = 20;

private:
    enum Outcome { kStarted, kPortTaken, kFailed };
    // Starts SIPp once on a fresh port and waits, a minute at most, until it
    // holds the port or has ended. kFailed: it did not start, or neither
    // came about.
    Outcome Attempt(const std::vector<std::string>& arguments, const std::string& address, int type,
                    const PortPick& pick);

    std::unique_ptr<ChildProcess> process_;
    unsigned short port_ = 0;
    bool started_ = false;
};
