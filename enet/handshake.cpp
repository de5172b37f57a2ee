#include "enet/handshake.hpp"

namespace tarko::enet {
namespace {

// Inputs of the keyed hash are told apart by a leading label, so that the
// id and the stamp of one client are independent values.
constexpr std::uint16_t kIdLabel = 1;
constexpr std::uint16_t kStampLabel = 2;
constexpr std::uint32_t kStampMask = 0xF;

HashInput client_input(std::uint16_t label, const AddressKey& address, std::uint32_t challenge) {
    HashInput input;
    input.add(label).add(address.host).add(address.port).add(address.scope).add(challenge);
    return input;
}

// The low bits every sent time of a VerifyConnect for `entry` has.
std::uint32_t stamp_bits(const KeyedHash& secret, const HalfOpen& entry) {
    HashInput input = client_input(kStampLabel, entry.address, entry.challenge);
    input.add(entry.peer_id);
    return static_cast<std::uint32_t>(secret(input.bytes())) & kStampMask;
}

}  // namespace

std::uint16_t preferred_peer_id(const KeyedHash& secret, const AddressKey& address,
                                std::uint32_t challenge) {
    return static_cast<std::uint16_t>(secret(client_input(kIdLabel, address, challenge).bytes()));
}

std::uint32_t verify_stamp(const KeyedHash& secret, const HalfOpen& entry, std::uint32_t now_ms) {
    return now_ms - ((now_ms - stamp_bits(secret, entry)) & kStampMask);
}

std::size_t build_verify_connect(const HalfOpen& entry, std::uint32_t stamp, bool use_crc,
                                 DatagramBuffer& out) {
    EnetCommandHeader command;
    command.type = to_wire(EnetCommandType::VerifyConnect);
    command.channel = kControlChannel;
    command.flags = kCommandFlagReliable;
    command.reliable_seq = kVerifyConnectSeq;
    std::uint8_t payload[kConnectPayloadSize] = {};
    payload[0] = static_cast<std::uint8_t>(entry.peer_id >> 8);
    payload[1] = static_cast<std::uint8_t>(entry.peer_id);
    DatagramWriter writer(out);
    writer.begin(use_crc ? kFlagsCrc : 0);
    writer.append(command, payload);
    EnetDatagramHeader header;
    header.peer_id = entry.peer_id;
    header.flags = use_crc ? kFlagsCrc : 0;
    header.sent_time = stamp;
    header.challenge = entry.challenge;
    return writer.finish(header);
}

bool acknowledges_verify_connect(const EnetCommandHeader& command) {
    return command.is(EnetCommandType::Ack) && command.channel == kControlChannel &&
           command.ack_reliable_seq == kVerifyConnectSeq;
}

bool proves_receipt(const KeyedHash& secret, const HalfOpen& entry,
                    const EnetDatagramHeader& header, const EnetCommandHeader& ack,
                    std::uint32_t now_ms) {
    if (header.peer_id != entry.peer_id || header.challenge != entry.challenge)
        return false;
    // Not from the future, not older than a VerifyConnect can be.
    if (now_ms - ack.ack_sent_time > kStampLifetimeMs)
        return false;
    return (ack.ack_sent_time & kStampMask) == stamp_bits(secret, entry);
}

bool within_amplification_limit(const HalfOpen& entry, std::size_t bytes) {
    return std::uint64_t{entry.bytes_out} + bytes <=
           std::uint64_t{entry.bytes_in} * kAmplificationLimit;
}

}  // namespace tarko::enet
