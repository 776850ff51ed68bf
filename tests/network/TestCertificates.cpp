/*
 * Makes a throwaway CA and five more certificates with their keys by running openssl once for
 * each, into the object's own temporary folder. The constructor does the whole job, and its order
 * matters: the CA's files must exist before Make can sign with them, and the combined CA file is
 * joined last from two finished certificates. The first run that fails leaves its message in
 * failure_, which callers read before they use a file.
 */
#include "tests/network/TestCertificates.h"

#include "tests/support/RunProgram.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A file that cannot be opened reads as empty text, not as an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TestCertificates::TestCertificates() {
    Run("the CA", {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", Key("ca"), "-out", Cert("ca"), "-subj", "/CN=Tyxora Test CA", "-days", "2", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    Make("station", true);
    Make("peer", true);
    Make("stranger", false);
    Make("trusted", false);
    Make("locked", false, "secret pass phrase");
    std::ofstream(CaWithTrusted()) << ReadFile(CaFile()) << ReadFile(Cert("trusted"));
}

void TestCertificates::Make(const std::string& name, bool signedByCa, const std::string& passphrase) {
    const std::string host = name + ".tyxora.test";
    std::vector<std::string> argv = {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                     "-keyout", Key(name), "-out", Cert(name), "-subj", "/O=Tyxora Tests/CN=" + host,
                                     "-days", "2", "-addext", "subjectAltName=DNS:" + host + ",IP:127.0.0.1"};
    if (passphrase.empty())
        argv.push_back("-nodes");
    else
        argv.insert(argv.end(), {"-passout", "pass:" + passphrase});
    // With -CA openssl issues a certificate signed by the CA's key; -x509 makes it self-signed.
    if (signedByCa)
        argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:FALSE", "-CA", Cert("ca"), "-CAkey", Key("ca")});
    else
        argv.push_back("-x509");
    Run(name, argv);
}

void TestCertificates::Run(const std::string& what, const std::vector<std::string>& argv) {
    // After one failure later runs are skipped, so the first cause is the one reported.
    if (!failure_.empty())
        return;
    const ProgramResult result = RunProgram(argv);
    if (result.status != 0)
        failure_ = "openssl req could not make " + what + " (status " + std::to_string(result.status) + ")";
}
