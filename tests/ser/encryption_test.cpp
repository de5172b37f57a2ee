#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/sha256.h>

#include "ser/gp_binary_v18.hpp"
#include "tests/test_seed.hpp"

namespace tarko::ser {
namespace {

// A big number owned for one scope; the test's own arithmetic, independent
// of the production key-exchange path.
struct Big {
    mbedtls_mpi n;
    Big() { mbedtls_mpi_init(&n); }
    // Delegating to Big() initialises the number before the read. It also means the destructor
    // frees it if the body throws.
    explicit Big(std::span<const std::uint8_t> bytes) : Big() {
        EXPECT_EQ(mbedtls_mpi_read_binary(&n, bytes.data(), bytes.size()), 0);
    }
    ~Big() { mbedtls_mpi_free(&n); }
    // A copy would share the number's storage, and both destructors would free it.
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;

    Bytes minimal() const {
        // mbedtls_mpi_size leaves out leading zero bytes and is 0 for the number zero. The lower
        // limit of 1 makes zero a single 0x00 byte instead of an empty array.
        Bytes out(std::max<std::size_t>(1, mbedtls_mpi_size(&n)));
        EXPECT_EQ(mbedtls_mpi_write_binary(&n, out.data(), out.size()), 0);
        return out;
    }
};

// A client that does its half of the exchange by hand: x random, X = 22^x mod P.
struct ReferenceClient {
    Big prime{dh_prime()};
    Big secret_exponent;
    Big public_value;

    explicit ReferenceClient(std::uint32_t seed) {
        std::mt19937 rng(seed);
        // 96 bytes are 768 bits, the length of P.
        Bytes x(96);
        for (auto& b : x) {
            b = static_cast<std::uint8_t>(rng());
        }
        // P has its top bit set, so clearing that bit of x keeps x below 2^767 and therefore below
        // P. The exponent needs no reduction.
        x[0] &= 0x7F;  // below P
        EXPECT_EQ(mbedtls_mpi_read_binary(&secret_exponent.n, x.data(), x.size()), 0);
        Big generator;
        EXPECT_EQ(mbedtls_mpi_lset(&generator.n, kDhGenerator), 0);
        // The null pointer tells mbedtls to work out its Montgomery helper value anew instead of
        // keeping it between calls.
        EXPECT_EQ(mbedtls_mpi_exp_mod(&public_value.n, &generator.n, &secret_exponent.n, &prime.n,
                                      nullptr),
                  0);
    }

    // SHA-256 of the minimal big-endian (server_public ^ x mod P).
    std::array<std::uint8_t, 32> key_for(const Bytes& server_public) const {
        Big server(server_public);
        Big shared;
        EXPECT_EQ(mbedtls_mpi_exp_mod(&shared.n, &server.n, &secret_exponent.n, &prime.n, nullptr),
                  0);
        // The leading zeros have to go before hashing. If the shared number starts with a zero
        // byte, 95 bytes are hashed rather than 96, and padding it would give a different key.
        const Bytes secret = shared.minimal();
        std::array<std::uint8_t, 32> digest{};
        // The last argument 0 selects SHA-256; 1 would select SHA-224.
        EXPECT_EQ(mbedtls_sha256_ret(secret.data(), secret.size(), digest.data(), 0), 0);
        return digest;
    }
};

InternalOperationRequest key_request(Value client_value, std::uint8_t operation_code = 0) {
    InternalOperationRequest request;
    request.operation_code = operation_code;
    // Parameter 1 carries the client's public value. It is a Value of any kind, so tests can also
    // send a wrong type here.
    request.parameters[1] = std::move(client_value);
    return request;
}

Bytes big_endian_of(const Big& value) {
    return value.minimal();
}

TEST(KeyExchange, GroupPrimeIsThe768BitOakleyPrime) {
    Big prime(dh_prime());
    EXPECT_EQ(mbedtls_mpi_bitlen(&prime.n), 768u);
    std::mt19937 rng(7);
    // The lambda captures nothing, so it converts to the plain function pointer mbedtls expects;
    // the generator reaches it through the state pointer. The fixed seed makes the test bases the
    // same in every run.
    auto random = [](void* state, unsigned char* out, size_t len) {
        auto& r = *static_cast<std::mt19937*>(state);
        for (size_t i = 0; i < len; ++i) {
            out[i] = static_cast<unsigned char>(r());
        }
        return 0;
    };
    // Runs 20 Miller-Rabin rounds. The call returns 0 when the number passes and an error code
    // when it is composite.
    EXPECT_EQ(mbedtls_mpi_is_prime_ext(&prime.n, 20, random, &rng), 0);
}

TEST(KeyExchange, ServerKeyMatchesAnIndependentComputation) {
    const std::uint32_t seed = tarko::test::test_seed("reference client", 424242);
    const ReferenceClient client(seed);
    GpBinaryV18 server;

    auto answer =
        server.answer_key_exchange(key_request(Value(big_endian_of(client.public_value))));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->return_code, 0) << answer->debug_message.value_or("");
    EXPECT_FALSE(answer->debug_message.has_value());
    const auto* server_public = answer->parameters.find_parameter(1).get_if<Bytes>();
    ASSERT_NE(server_public, nullptr);
    EXPECT_NE(server_public->front(), 0) << "public values travel without leading zeros";

    ASSERT_TRUE(server.encryption().key_derived());
    EXPECT_EQ(server.encryption().key(), client.key_for(*server_public));
}

// Client and server objects, each only seeing the other's packets, end up
// with one key and understand each other's encrypted messages.
TEST(KeyExchange, BothSidesOverTheWireAgreeOnOneKey) {
    GpBinaryV18 client;
    GpBinaryV18 server;

    auto request_packet = client.begin_key_exchange();
    ASSERT_TRUE(request_packet) << request_packet.error().message;
    auto request = server.decode_message(*request_packet);
    ASSERT_TRUE(request);
    // The exchange itself has to travel in the clear, since neither side holds a key yet.
    ASSERT_FALSE(request->encrypted);
    auto answer = server.answer_key_exchange(std::get<InternalOperationRequest>(request->message));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->return_code, 0);

    auto response_packet = server.encode_message({InternalOperationResponse{*answer}, false});
    ASSERT_TRUE(response_packet);
    auto response = client.decode_message(*response_packet);
    ASSERT_TRUE(response);
    // Only this call gives the client its key. It needs the server's public value and the private
    // exponent the same object made in begin_key_exchange().
    ASSERT_TRUE(client.finish_key_exchange(std::get<InternalOperationResponse>(response->message)));
    EXPECT_EQ(client.encryption().key(), server.encryption().key());

    const std::vector<MessageEnvelope> messages = {
        {OperationRequestMessage{230, {{224, Value("app")}}}, true},
        {OperationResponseMessage{1, -3, "why", {{1, Value(Bytes(100, 7))}}}, true},
        {EventMessage{200, {{245, Value(ObjectArray{{Value(1), Value("x")}})}}}, true},
        {DisconnectMessage{4, "", {}}, true},
        {InternalOperationRequest{{1, {}}}, true},
        {InternalOperationResponse{{1, 0, std::nullopt, {}}}, true},
        {PayloadMessage{Value(std::string(300, 'p'))}, true},
        {RawMessage{Bytes(16, 1)}, true},
        {RawMessage{}, true},
    };
    for (const auto& message : messages) {
        auto packet = client.encode_message(message);
        ASSERT_TRUE(packet) << packet.error().message;
        // The second byte holds the message kind, with 0x80 added to mark an encrypted body.
        EXPECT_EQ((*packet)[1], static_cast<std::uint8_t>(static_cast<int>(message.kind()) | 0x80));
        // The first two bytes stay in the clear and the rest is whole cipher blocks, so the size
        // without them divides by 16.
        EXPECT_EQ((packet->size() - 2) % 16, 0u);
        auto received = server.decode_message(*packet);
        ASSERT_TRUE(received) << received.error().message;
        EXPECT_EQ(*received, message);
    }
}

struct RefusedKey {
    const char* name;
    InternalOperationRequest request;
    std::int16_t return_code;
    // Compared as a prefix, because some messages continue with mbedtls's own description and
    // number.
    std::string debug_prefix;
};

TEST(KeyExchange, ServerAnswersBadRequestsWithAReturnCode) {
    Big prime(dh_prime());
    Big prime_minus_one;
    ASSERT_EQ(mbedtls_mpi_sub_int(&prime_minus_one.n, &prime.n, 1), 0);

    InternalOperationRequest without_value;
    const std::vector<RefusedKey> rows = {
        {"wrong operation code", key_request(Value(Bytes{5}), 3), 1, "unsupported internal opcode"},
        {"missing value", without_value, 2, "missing client public key param 1"},
        {"value as a string", key_request(Value("abc")), 2, "missing client public key param 1"},
        {"empty value", key_request(Value(Bytes{})), 3, "Peer public key is empty"},
        {"zero", key_request(Value(Bytes{0})), 3, "Failed to read peer public key: "},
        {"one", key_request(Value(Bytes{1})), 3, "Failed to read peer public key: "},
        {"P - 1", key_request(Value(big_endian_of(prime_minus_one))), 3,
         "Failed to read peer public key: "},
        {"P", key_request(Value(big_endian_of(prime))), 3, "Failed to read peer public key: "},
        {"far too long", key_request(Value(Bytes(2000, 0xFF))), 3,
         "Failed to read peer public key: "},
    };
    // Code 1 stands for a wrong operation code, 2 for a value that is missing or not a byte array,
    // 3 for a refused value. 0, 1, P - 1 and P are refused because the shared number would be 0, 1
    // or P - 1 whatever the private exponent.
    for (const auto& row : rows) {
        // A new server per row, so the check that no key was derived cannot be upset by an earlier
        // row.
        GpBinaryV18 server;
        auto answer = server.answer_key_exchange(row.request);
        ASSERT_TRUE(answer) << row.name;
        EXPECT_EQ(answer->operation_code, row.request.operation_code) << row.name;
        EXPECT_EQ(answer->return_code, row.return_code) << row.name;
        ASSERT_TRUE(answer->debug_message) << row.name;
        // rfind with position 0 looks at the start alone, so a result of 0 means the text begins
        // with the prefix.
        EXPECT_EQ(answer->debug_message->rfind(row.debug_prefix, 0), 0u)
            << row.name << ": " << *answer->debug_message;
        EXPECT_TRUE(answer->parameters.empty()) << row.name;
        EXPECT_FALSE(server.encryption().key_derived()) << row.name;
    }
}

TEST(KeyExchange, LibraryErrorsAreFormattedWithTheirReturnCode) {
    GpBinaryV18 server;
    // The value 1 reaches mbedtls and is rejected there. The number -12416 is -0x3080, its code
    // for bad Diffie-Hellman input, so the expected text depends on the wording of the library in
    // use.
    auto answer = server.answer_key_exchange(key_request(Value(Bytes{1})));
    ASSERT_TRUE(answer);
    // "{step}: {library description} (ret=N)"
    EXPECT_EQ(*answer->debug_message,
              "Failed to read peer public key: DHM - Bad input parameters (ret=-12416)");
}

TEST(KeyExchange, LaterExchangesReplaceTheKeyAndKeepTheServerKeyPair) {
    GpBinaryV18 server;
    // Different seeds give different exponents, so the two keys must differ even though the server
    // answers with the same public value both times.
    const ReferenceClient first(1);
    const ReferenceClient second(2);

    auto answer1 =
        server.answer_key_exchange(key_request(Value(big_endian_of(first.public_value))));
    ASSERT_TRUE(answer1 && answer1->return_code == 0);
    const auto key1 = server.encryption().key();
    auto answer2 =
        server.answer_key_exchange(key_request(Value(big_endian_of(second.public_value))));
    ASSERT_TRUE(answer2 && answer2->return_code == 0);
    const auto key2 = server.encryption().key();

    EXPECT_NE(key1, key2);
    EXPECT_EQ(answer1->parameters.find_parameter(1), answer2->parameters.find_parameter(1));
    // Comparing with the second client's own result shows that the new key belongs to the new
    // exchange and is not merely different from the first.
    EXPECT_EQ(key2, second.key_for(*answer2->parameters.find_parameter(1).get_if<Bytes>()));

    // A failed exchange leaves the key in force.
    auto refused = server.answer_key_exchange(key_request(Value(Bytes{1})));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, 3);
    EXPECT_TRUE(server.encryption().key_derived());
    EXPECT_EQ(server.encryption().key(), key2);
}

struct BadAnswer {
    const char* name;
    InternalOperationResponse response;
    const char* message;
};

TEST(KeyExchange, ClientRefusesUnacceptableAnswers) {
    const std::vector<BadAnswer> rows = {
        {"wrong opcode", InternalOperationResponse{{1, 0, std::nullopt, {{1, Value(Bytes{5})}}}},
         "wrong opcode in encryption response"},
        {"refused", InternalOperationResponse{{0, 3, "no", {{1, Value(Bytes{5})}}}},
         "encryption response return_code != 0"},
        {"no value", InternalOperationResponse{{0, 0, std::nullopt, {}}},
         "missing server public key param 1"},
        {"value as int", InternalOperationResponse{{0, 0, std::nullopt, {{1, Value(5)}}}},
         "missing server public key param 1"},
    };
    // The refused row also carries a byte array under parameter 1, so a client that looked at the
    // value before the return code would fail there.
    for (const auto& row : rows) {
        GpBinaryV18 client;
        // Must come first, so that the failure below is caused by the answer and not by an
        // exchange that was never begun.
        ASSERT_TRUE(client.begin_key_exchange());
        auto finished = client.finish_key_exchange(row.response);
        ASSERT_FALSE(finished) << row.name;
        EXPECT_EQ(finished.error().code, ErrorCode::HandshakeFailure) << row.name;
        EXPECT_EQ(finished.error().message, row.message) << row.name;
    }
}

TEST(EncryptionContextState, RefusesWorkBeforeItsTime) {
    EncryptionContext context;
    // A new context has no random generator ready, so it refuses before it looks at the peer's
    // value.
    auto derived = context.derive_key(Bytes{5});
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error().code, ErrorCode::CryptoNotReady);
    EXPECT_EQ(derived.error().message, "RNG not ready");

    auto sealed = context.encrypt(Bytes{1});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message, "Encryption disabled: Shared key not derived");
    // Sixteen bytes are one whole block, so the refusal comes from the missing key and not from
    // the length.
    auto opened = context.decrypt(Bytes(16));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ErrorCode::CryptoNotReady);
    EXPECT_EQ(opened.error().message, "Decryption disabled: Shared key not derived");
}

// AES-256-CBC with PKCS#7 and a zero IV, checked against the block cipher
// used directly.
Bytes reference_encrypt(const std::array<std::uint8_t, 32>& key, Bytes plain) {
    // The padding is 1 to 16 bytes long and each byte holds that length: 15 bytes get 1, while 0
    // or 16 bytes get a full block of 16. The CBC call below needs this, as it takes whole blocks
    // only.
    const std::size_t pad = 16 - plain.size() % 16;
    plain.insert(plain.end(), pad, static_cast<std::uint8_t>(pad));
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&aes, key.data(), 256), 0);
    // mbedtls_aes_crypt_cbc writes the last block back into iv, so each call starts from a fresh
    // zero array.
    unsigned char iv[16] = {};
    Bytes out(plain.size());
    EXPECT_EQ(mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv, plain.data(),
                                    out.data()),
              0);
    mbedtls_aes_free(&aes);
    return out;
}

TEST(PayloadCipher, MatchesAesCbcWithPkcs7AndZeroIv) {
    GpBinaryV18 server;
    const ReferenceClient client(99);
    ASSERT_TRUE(server.answer_key_exchange(key_request(Value(big_endian_of(client.public_value)))));
    const auto& context = server.encryption();

    // The sizes sit around the block edge: empty, one byte, one short of a block, exactly one
    // block, one over, and a longer text of several blocks.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 200u}) {
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i) {
            plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        auto sealed = context.encrypt(plain);
        ASSERT_TRUE(sealed);
        // Padding adds at least one byte, so 15 becomes 16, 16 becomes 32 and 200 becomes 208.
        EXPECT_EQ(sealed->size(), (size / 16 + 1) * 16) << size;
        EXPECT_EQ(*sealed, reference_encrypt(context.key(), plain)) << size;
        auto opened = context.decrypt(*sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }

    // None of these is a positive multiple of 16, so none can come from encrypt(), whose smallest
    // output is one block. Unlike the refusals for a missing key, these report CryptoFailure.
    for (std::size_t size : {0u, 17u, 31u}) {
        auto refused = context.decrypt(Bytes(size, 3));
        ASSERT_FALSE(refused) << size;
        EXPECT_EQ(refused.error().code, ErrorCode::CryptoFailure);
        EXPECT_EQ(refused.error().message.rfind(
                      "Decrypt finish failed (possible bad key or corrupt data): ", 0),
                  0u)
            << refused.error().message;
    }
}

}  // namespace
}  // namespace tarko::ser
