#pragma once
// A game's authentication backend for end-to-end tests: tests/e2e/
// auth_backend.py on a free loopback port, over HTTP or, with certificates
// made by the test, HTTPS. It checks the server's signature on every request
// (a bad one is answered 401) and answers by path (see the script).

#include <cstdint>
#include <memory>
#include <string>

#include "server_process.hpp"

namespace tarko::e2e {

struct BackendOptions {
    std::string secret;
    // HTTPS with this certificate chain and key when not empty.
    std::string cert_file;
    std::string key_file;
    double slow_seconds = 3.0;
    std::string answer_secret;
};

class AuthBackend {
public:
    explicit AuthBackend(BackendOptions options);

    // Waits until it serves; false when it did not start.
    bool started();
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https with certificates).
    std::string url(const std::string& path) const;

private:
    bool tls_ = false;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> process_;
};

// A certificate authority and a server certificate it signed for
// 127.0.0.1, made with Debian's openssl command in `directory`.
struct TestCertificates {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};
TestCertificates make_test_certificates(const std::string& directory);

}  // namespace tarko::e2e
