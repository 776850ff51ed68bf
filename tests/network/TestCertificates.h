#pragma once
// Certificates and keys that TLS tests make for themselves with `openssl req`
// in a temporary folder (nothing of the kind is kept in the repository):
// a test CA and, as name.pem with name.key,
//   station   signed by the CA, for station.tyxora.test and 127.0.0.1
//   peer      signed by the CA, for peer.tyxora.test and 127.0.0.1
//   stranger  self-signed, for stranger.tyxora.test and 127.0.0.1, in no CA file
//   trusted   self-signed, for trusted.tyxora.test and 127.0.0.1
//   locked    self-signed, its key under a pass phrase
// and the CA files ca.pem (the CA only) and ca+trusted.pem (the CA and the
// trusted certificate).

#include "tests/support/TempDir.h"

#include <string>
#include <vector>

class TestCertificates {
public:
    TestCertificates();
    // Empty when every file was made, else what went wrong.
    const std::string& Failure() const { return failure_; }
    std::string Cert(const std::string& name) const { return dir_.File(name + ".pem"); }
    std::string Key(const std::string& name) const { return dir_.File(name + ".key"); }
    std::string CaFile() const { return dir_.File("ca.pem"); }
    std::string CaWithTrusted() const { return dir_.File("ca+trusted.pem"); }
    std::string File(const std::string& name) const { return dir_.File(name); }

private:
    void Run(const std::string& what, const std::vector<std::string>& argv);
    void Make(const std::string& name, bool signedByCa, const std::string& passphrase = "");

    TempDir dir_;
    std::string failure_;
};
