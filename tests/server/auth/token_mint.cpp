#include "token_mint.hpp"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "server/auth/base64.hpp"

namespace tarko::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

KeyPair generate(const std::string& options) {
    char pattern[] = "/tmp/tarko-keys-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr)
        throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir(made);
    const std::string command =
        "openssl genpkey " + options + " -out " + (dir / "private.pem").string() +
        " 2>/dev/null && openssl pkey -in " + (dir / "private.pem").string() + " -pubout -out " +
        (dir / "public.pem").string() + " 2>/dev/null";
    const int status = std::system(command.c_str());
    KeyPair pair{read_file(dir / "private.pem"), read_file(dir / "public.pem")};
    std::filesystem::remove_all(dir);
    if (status != 0 || pair.private_pem.empty() || pair.public_pem.empty())
        throw std::runtime_error("openssl could not make a key: " + options);
    return pair;
}

struct Random {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Random() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    }
    ~Random() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

Random& random_source() {
    static Random random;
    return random;
}

mbedtls_md_type_t hash_of(std::string_view alg) {
    if (alg.ends_with("384"))
        return MBEDTLS_MD_SHA384;
    if (alg.ends_with("512"))
        return MBEDTLS_MD_SHA512;
    return MBEDTLS_MD_SHA256;
}

std::string sign(std::string_view alg, std::string_view key, std::string_view input) {
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(hash_of(alg));
    const std::size_t hash_size = mbedtls_md_get_size(md);
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    std::array<unsigned char, MBEDTLS_MD_MAX_SIZE> digest{};
    if (alg.starts_with("HS")) {
        mbedtls_md_hmac(md, reinterpret_cast<const unsigned char*>(key.data()), key.size(), data,
                        input.size(), digest.data());
        return std::string(reinterpret_cast<const char*>(digest.data()), hash_size);
    }
    mbedtls_md(md, data, input.size(), digest.data());
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    const std::string pem(key);
    if (mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()),
                             pem.size() + 1, nullptr, 0) != 0) {
        mbedtls_pk_free(&pk);
        throw std::runtime_error("not a private key");
    }
    Random& random = random_source();
    std::string signature;
    if (alg.starts_with("RS")) {
        std::vector<unsigned char> out(MBEDTLS_PK_SIGNATURE_MAX_SIZE);
        std::size_t length = 0;
        mbedtls_pk_sign(&pk, hash_of(alg), digest.data(), hash_size, out.data(), &length,
                        mbedtls_ctr_drbg_random, &random.drbg);
        signature.assign(reinterpret_cast<const char*>(out.data()), length);
    } else {
        mbedtls_ecp_keypair* ec = mbedtls_pk_ec(pk);
        const std::size_t half = (ec->grp.nbits + 7) / 8;
        mbedtls_mpi r;
        mbedtls_mpi s;
        mbedtls_mpi_init(&r);
        mbedtls_mpi_init(&s);
        mbedtls_ecdsa_sign(&ec->grp, &r, &s, &ec->d, digest.data(), hash_size,
                           mbedtls_ctr_drbg_random, &random.drbg);
        std::vector<unsigned char> out(2 * half);
        mbedtls_mpi_write_binary(&r, out.data(), half);
        mbedtls_mpi_write_binary(&s, out.data() + half, half);
        signature.assign(reinterpret_cast<const char*>(out.data()), out.size());
        mbedtls_mpi_free(&r);
        mbedtls_mpi_free(&s);
    }
    mbedtls_pk_free(&pk);
    return signature;
}

}  // namespace

KeyPair make_rsa_key(int bits) {
    return generate("-algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits));
}

KeyPair make_ec_key(std::string_view curve) {
    return generate("-algorithm EC -pkeyopt ec_paramgen_curve:" + std::string(curve));
}

std::string mint_token_with_header(const nlohmann::json& header, const nlohmann::json& claims,
                                   std::string_view alg, std::string_view key) {
    const std::string input =
        server::base64url_encode(header.dump()) + "." + server::base64url_encode(claims.dump());
    if (alg == "none")
        return input + ".";
    return input + "." + server::base64url_encode(sign(alg, key, input));
}

std::string mint_token(const nlohmann::json& claims, std::string_view alg, std::string_view key,
                       std::string_view kid) {
    nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
    if (!kid.empty())
        header["kid"] = kid;
    return mint_token_with_header(header, claims, alg, key);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace tarko::testing
