#include "tests/support/SIPpProcess.h"

#include "tests/support/LocalPort.h"
#include "tests/support/WaitFor.h"

#include <sys/socket.h>

namespace {

// What SIPp writes when the bind of its SIP socket failed, before it ends.
const char kBindFailed[] = "Unable to bind main socket";

// The socket type of SIPp's transport: TCP for "-t t1" or "-t tn", else UDP
// (SIPp's default is u1).
int TransportType(const std::vector<std::string>& arguments) {
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-t")
            return arguments[i + 1].rfind('t', 0) == 0 ? SOCK_STREAM : SOCK_DGRAM;
    return SOCK_DGRAM;
}

}  // namespace

SIPpProcess::SIPpProcess(const std::vector<std::string>& arguments, const std::string& address, PortPick pick) {
    if (!pick)
        pick = UnusedLocalPort;
    const int type = TransportType(arguments);
    Outcome outcome = kPortTaken;
    for (int attempt = 0; attempt < kAttempts && outcome == kPortTaken; ++attempt)
        outcome = Attempt(arguments, address, type, pick);
    started_ = outcome == kStarted;
}

SIPpProcess::Outcome SIPpProcess::Attempt(const std::vector<std::string>& arguments, const std::string& address,
                                          int type, const PortPick& pick) {
    port_ = pick(type, address);
    std::vector<std::string> argv = {"sipp"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"-i", address, "-p", std::to_string(port_)});
    process_ = std::make_unique<ChildProcess>(argv);
    if (!process_->Started() || port_ == 0)
        return kFailed;
    // SIPp's output is taken in the while, so that it never waits on a full pipe.
    bool ended = false;
    const bool settled = WaitFor([&] {
        process_->Collect();
        ended = process_->Wait(0) >= 0;
        return ended || HoldsLocalPort(process_->Pid(), type, port_);
    });
    if (!settled)
        return kFailed;
    process_->Collect();
    return ended && process_->Output().find(kBindFailed) != std::string::npos ? kPortTaken : kStarted;
}
