// A private certificate authority for the TLS tests, made afresh in a
// directory of the test's own: the CA, and server certificates it (or an
// unknown CA) issues for given host names and validity windows.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexa::sim {

struct IssuedCert {
    std::string certPath; // PEM certificate
    std::string keyPath;  // PEM private key
};

struct CertRequest {
    CertRequest(std::string name, std::vector<std::string> altNames, long validFrom = -3600, long validTo = 86400,
                bool byTestCa = true)
        : name(std::move(name)), altNames(std::move(altNames)), validFromSeconds(validFrom), validToSeconds(validTo),
          signedByTestCa(byTestCa)
    {
    }

    std::string name;                   // file name stem in the directory
    std::vector<std::string> altNames;  // "IP:127.0.0.1", "DNS:localhost"
    long validFromSeconds = -3600;      // relative to now
    long validToSeconds = 86400;        // relative to now
    bool signedByTestCa = true;         // false: by a CA nobody trusts
};

class TestPki {
public:
    // Makes the CA's key and self-signed certificate in `dir`.
    explicit TestPki(const std::string &dir);
    ~TestPki();
    TestPki(const TestPki &) = delete;
    TestPki &operator=(const TestPki &) = delete;

    // The CA certificate: a one-certificate bundle that trusts this PKI.
    const std::string &caPath() const { return caPath_; }
    IssuedCert issue(const CertRequest &request);

    // A certificate for 127.0.0.1 and localhost, valid now.
    IssuedCert localhostServer() { return issue({"localhost", {"IP:127.0.0.1", "DNS:localhost"}}); }

private:
    struct Authority;
    std::string dir_;
    std::string caPath_;
    Authority *ca_;
    Authority *stranger_;
    long serial_ = 1;
};

} // namespace vexa::sim
