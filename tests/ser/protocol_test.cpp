/*
 * Checks the protocol objects through their interface: which versions the factory builds, how two
 * peers agree on a key, when payload encryption is refused, and how values pass through the value
 * slots. The key exchange has a strict order: one side begins, the other decodes and answers, the
 * first finishes, and only then is an encrypted message sent. The payload test uses a freshly
 * built object, so it sees the state before a key exists.
 */
#include <vector>

#include <gtest/gtest.h>

#include "ser/gp_binary_v18.hpp"
#include "ser/protocol.hpp"

namespace tarko::ser {
namespace {

TEST(ProtocolSelection, FactoryKnowsOnlyItsVersions) {
    auto v18 = make_protocol(1, 8);
    ASSERT_NE(v18, nullptr);
    EXPECT_EQ(v18->protocol_index(), 0);

    // {2, 8} and {255, 8} pair the known minor with a wrong major, {1, 7} and {1, 9} the reverse,
    // so a factory that compared only one half would return an object for some row.
    const std::vector<std::pair<int, int>> unknown = {{1, 7}, {2, 8}, {0, 6},
                                                      {1, 9}, {0, 0}, {255, 8}};
    for (const auto& [major, minor] : unknown) {
        EXPECT_EQ(make_protocol(static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)),
                  nullptr)
            << major << "." << minor;
    }
}

TEST(ProtocolSelection, EachObjectOwnsItsKey) {
    auto client = make_protocol(1, 8);
    auto server = make_protocol(1, 8);
    auto request = client->begin_key_exchange();
    ASSERT_TRUE(request);
    auto decoded = server->decode_message(*request);
    ASSERT_TRUE(decoded);
    auto answer = server->answer_key_exchange(std::get<InternalOperationRequest>(decoded->message));
    ASSERT_TRUE(answer && answer->return_code == 0);
    ASSERT_TRUE(client->finish_key_exchange(InternalOperationResponse{*answer}));

    auto packet = client->encode_message({EventMessage{1, {}}, true});
    ASSERT_TRUE(packet);
    ASSERT_TRUE(server->decode_message(*packet));

    // A protocol switch replaces the object and with it the key.
    server = make_protocol(1, 8);
    // The same bytes were decoded just above, so the refusal can only come from the new object
    // having no key.
    auto refused = server->decode_message(*packet);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::CryptoNotReady);
    EXPECT_EQ(refused.error().message, "Decryption disabled: Shared key not derived");
}

struct PayloadCase {
    MessageKind kind;
    bool encrypted;
    bool ok;
    const char* message;
};

TEST(ProtocolPayload, ClearPayloadsPassAndInitKindsAreNeverEncrypted) {
    const GpBinaryV18 protocol;
    const Bytes payload = {1, 2, 3};
    // No key exists here, yet the encrypted Init rows expect the message about the kind. This
    // fixes the order of the checks: kind first, then key.
    const std::vector<PayloadCase> rows = {
        {MessageKind::InitResponse, false, true, ""},
        {MessageKind::Event, false, true, ""},
        {MessageKind::Init, true, false, "init/initresponse cannot be encrypted"},
        {MessageKind::InitResponse, true, false, "init/initresponse cannot be encrypted"},
        {MessageKind::Event, true, false, "Encryption disabled: Shared key not derived"},
    };
    for (const auto& row : rows) {
        auto sealed = protocol.encrypt_payload(row.kind, row.encrypted, payload);
        ASSERT_EQ(sealed.has_value(), row.ok) << static_cast<int>(row.kind);
        if (row.ok) {
            EXPECT_EQ(*sealed, payload);
        } else {
            EXPECT_EQ(sealed.error().message, row.message);
        }
    }
    auto opened = protocol.decrypt_payload(MessageKind::Init, true, payload);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "init/initresponse marked encrypted");
    auto clear = protocol.decrypt_payload(MessageKind::Raw, false, payload);
    ASSERT_TRUE(clear);
    EXPECT_EQ(*clear, payload);
}

// The interface's value slots are the value codec's.
TEST(ProtocolPayload, ValueSlotsRoundTrip) {
    std::unique_ptr<IProtocol> protocol = make_protocol(1, 8);
    const Value value(ObjectArray{{Value("a"), Value(std::int16_t{3})}});
    Bytes out;
    ASSERT_TRUE(protocol->encode_value(out, value, 0));
    ValueReader reader(out);
    auto back = protocol->decode_value(reader, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    EXPECT_TRUE(reader.at_end());
}

}  // namespace
}  // namespace tarko::ser
