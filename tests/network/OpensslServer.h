#pragma once
// openssl s_server on a free port of 127.0.0.1 for one connection, with one of
// the test certificates, answering every line it receives reversed; stopped
// when the object goes. The outside peer our TLS client is judged against.

#include "tests/network/TestCertificates.h"
#include "tests/support/ChildProcess.h"

#include <string>
#include <vector>

class OpensslServer {
public:
    // name: the certificate it presents; extra: more s_server options.
    OpensslServer(const TestCertificates& certs, const std::string& name, const std::vector<std::string>& extra = {});
    // Its port; 0 when it did not come up.
    unsigned short Port() const { return port_; }
    ChildProcess& Process() { return process_; }

private:
    ChildProcess process_;
    unsigned short port_ = 0;
};
