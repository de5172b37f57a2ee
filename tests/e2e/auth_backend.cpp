#include "auth_backend.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace tarko::e2e {

AuthBackend::AuthBackend(BackendOptions options) : tls_(!options.cert_file.empty()) {
    std::vector<std::string> args{TARKO_AUTH_BACKEND_SCRIPT, "--secret", options.secret,
                                  "--slow-seconds", fmt::format("{}", options.slow_seconds)};
    if (tls_) {
        args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
    }
    if (!options.answer_secret.empty())
        args.insert(args.end(), {"--answer-secret", options.answer_secret});
    process_ = std::make_unique<ServerProcess>(std::nullopt, std::move(args),
                                               ServerProcess::Prepare{}, TARKO_PYTHON);
}

bool AuthBackend::started() {
    const auto line = process_->wait_for_line("listening on ");
    if (!line)
        return false;
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->find("on ") + 3)));
    return port_ != 0;
}

std::string AuthBackend::url(const std::string& path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

TestCertificates make_test_certificates(const std::string& directory) {
    TestCertificates made{directory + "/ca.pem", directory + "/server.pem",
                          directory + "/server-key.pem"};
    std::ofstream(directory + "/san.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string command = fmt::format(
        "cd '{0}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout ca-key.pem -out ca.pem -days 2 -subj /CN=tarko-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server-key.pem "
        "-out server.csr -subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial "
        "-out server.pem -days 2 -extfile san.cnf",
        directory);
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
    return made;
}

}  // namespace tarko::e2e
