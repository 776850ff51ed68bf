/*
 * Starts openssl s_server as a child process on a port the kernel picks, then reads its output for
 * the line that tells which.
 */
#include "tests/network/OpensslServer.h"

namespace {

std::vector<std::string> Arguments(const TestCertificates& certs, const std::string& name,
                                   const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev",
                                     "-cert", certs.Cert(name), "-key", certs.Key(name)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace

OpensslServer::OpensslServer(const TestCertificates& certs, const std::string& name,
                             const std::vector<std::string>& extra)
    : process_(Arguments(certs, name, extra)) {
    // It names the port it took once it listens.
    const std::string accept = "ACCEPT 127.0.0.1:";
    std::string line;
    while (process_.ReadLine(line, 60000)) {
        if (line.rfind(accept, 0) == 0) {
            port_ = static_cast<unsigned short>(std::stoi(line.substr(accept.size())));
            return;
        }
    }
}
