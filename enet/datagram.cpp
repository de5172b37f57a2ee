/*
 * Turns received bytes into commands and commands back into bytes, with multi-byte header fields
 * in big-endian order. On the way in, parse_datagram reads the header, checks the CRC if the flags
 * announce one, then calls parse_command once per announced command, all sharing one cursor. On
 * the way out, a DatagramWriter needs begin, then append for each command, then finish, because
 * the header and CRC depend on what was appended. The sizes in fixed_fields_size must match the
 * type switches in parse_command and append, so these three change together.
 */
#include "enet/datagram.hpp"

#include <stdexcept>

#include "enet/crc.hpp"

namespace tarko::enet {
namespace {

std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

void write32(DatagramBuffer& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 24);
    out[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Unknown types give 0 like those without extra fields, so what follows their 12-byte header
// counts as payload. A SendFragment with 100 payload bytes has a length of 12 + 20 + 100 = 132.
std::size_t fixed_fields_size(std::uint8_t type) {
    switch (static_cast<EnetCommandType>(type)) {
        case EnetCommandType::Ack:
        case EnetCommandType::AckUnsequenced:
            return 8;
        case EnetCommandType::SendUnreliable:
        case EnetCommandType::SendUnsequenced:
            return 4;
        case EnetCommandType::SendFragment:
        case EnetCommandType::SendUnsequencedFragment:
            return 20;
        default:
            return 0;
    }
}

std::size_t command_length(const EnetCommandHeader& header, std::size_t payload_size) {
    return kCommandHeaderSize + fixed_fields_size(header.type) + payload_size;
}

EnetCommand parse_command(std::span<const std::uint8_t> datagram, std::size_t& cursor) {
    // Testing the cursor first keeps the unsigned subtraction from wrapping. The cursor moves only
    // on success, so a throw leaves it at the start of the bad command.
    if (cursor > datagram.size() || datagram.size() - cursor < kCommandHeaderSize) {
        throw ProtocolError("ENet: not enough for command header");
    }
    EnetCommand command;
    auto& h = command.header;
    h.type = datagram[cursor];
    h.channel = datagram[cursor + 1];
    h.flags = datagram[cursor + 2];
    h.reserved = datagram[cursor + 3];
    h.length = read32(datagram, cursor + 4);
    h.reliable_seq = read32(datagram, cursor + 8);
    // The length includes the header itself; a smaller value would make the subtraction of the
    // header size below wrap.
    if (h.length < kCommandHeaderSize)
        throw ProtocolError("ENet: invalid command length (<12)");
    if (h.length > datagram.size() - cursor) {
        throw ProtocolError("ENet: command length exceeds datagram size");
    }
    const std::size_t fixed = fixed_fields_size(h.type);
    // Guards the reads of the fixed fields: an Ack, for example, needs a length of at least 12 + 8
    // = 20. Types without fixed fields cannot get in here, so the default case stands for the two
    // fragment types.
    if (h.length - kCommandHeaderSize < fixed) {
        switch (static_cast<EnetCommandType>(h.type)) {
            case EnetCommandType::Ack:
            case EnetCommandType::AckUnsequenced:
                throw ProtocolError("ENet: ack missing fields");
            case EnetCommandType::SendUnreliable:
                throw ProtocolError("ENet: unreliable missing seq");
            case EnetCommandType::SendUnsequenced:
                throw ProtocolError("ENet: unsequenced missing group");
            default:
                throw ProtocolError("ENet: fragment missing fields");
        }
    }
    const std::size_t f = cursor + kCommandHeaderSize;
    switch (static_cast<EnetCommandType>(h.type)) {
        case EnetCommandType::Ack:
        case EnetCommandType::AckUnsequenced:
            h.ack_reliable_seq = read32(datagram, f);
            h.ack_sent_time = read32(datagram, f + 4);
            break;
        case EnetCommandType::SendUnreliable:
            h.unreliable_seq = read32(datagram, f);
            break;
        case EnetCommandType::SendUnsequenced:
            h.unsequenced_group = read32(datagram, f);
            break;
        case EnetCommandType::SendFragment:
        case EnetCommandType::SendUnsequencedFragment:
            h.fragment_start_seq = read32(datagram, f);
            h.fragment_count = read32(datagram, f + 4);
            h.fragment_number = read32(datagram, f + 8);
            h.total_length = read32(datagram, f + 12);
            h.fragment_offset = read32(datagram, f + 16);
            break;
        default:
            break;
    }
    const std::size_t payload_at = f + fixed;
    // The payload is what the length leaves over: a SendUnreliable of length 50 at cursor 12 has
    // its payload at 28, and 12 + 50 - 28 = 34 bytes of it.
    const std::size_t payload_size = cursor + h.length - payload_at;
    command.payload = PayloadBuffer(datagram.subspan(payload_at, payload_size));
    cursor += h.length;
    return command;
}

// After a throw, `out` may hold the new header and some of the commands, so its contents count
// only after a normal return.
void parse_datagram(std::span<const std::uint8_t> datagram, ParsedDatagram& out) {
    out.commands.clear();
    if (datagram.size() < kDatagramHeaderSize)
        throw ProtocolError("ENet: datagram too small");
    auto& h = out.header;
    h.peer_id = read16(datagram, 0);
    h.flags = datagram[2];
    h.command_count = datagram[3];
    if (h.flags == kFlagsEncrypted) {
        throw ProtocolError("ENet: encrypted datagram to be parsed but not supported");
    }
    h.sent_time = read32(datagram, 4);
    h.challenge = read32(datagram, 8);
    // `out` is reused between datagrams, so the CRC of an earlier one must not linger.
    h.crc.reset();
    std::size_t cursor = kDatagramHeaderSize;
    if (h.flags == kFlagsCrc) {
        if (datagram.size() < kDatagramHeaderSize + kCrcFieldSize) {
            throw ProtocolError("ENet: CRC flag but no CRC field");
        }
        h.crc = read32(datagram, kDatagramHeaderSize);
        // The CRC covers the whole datagram with its own field taken as zeros, just as finish
        // computes it. CRCError derives from ProtocolError, so a caller that treats it differently
        // has to catch it first.
        if (jamcrc(datagram, kDatagramHeaderSize, kCrcFieldSize) != *h.crc) {
            throw CRCError("ENet: CRC mismatch");
        }
        cursor += kCrcFieldSize;
    }
    out.commands.reserve(h.command_count);
    // A count larger than the bytes can hold ends in a throw from parse_command.
    for (unsigned i = 0; i < h.command_count; ++i) {
        out.commands.push_back(parse_command(datagram, cursor));
    }
}

ParsedDatagram parse_datagram(std::span<const std::uint8_t> datagram) {
    ParsedDatagram out;
    parse_datagram(datagram, out);
    return out;
}

void DatagramWriter::put8(std::uint8_t v) {
    if (size_ >= out_.size())
        throw std::out_of_range("invalid array<T, N> subscript");
    out_[size_++] = v;
}

void DatagramWriter::put32(std::uint32_t v) {
    // size_ never passes the buffer's end, because each put checks before it advances, so this
    // subtraction cannot wrap.
    if (out_.size() - size_ < 4)
        throw std::out_of_range("invalid array<T, N> subscript");
    write32(out_, size_, v);
    size_ += 4;
}

void DatagramWriter::put_bytes(std::span<const std::uint8_t> bytes) {
    if (out_.size() - size_ < bytes.size()) {
        throw std::out_of_range("invalid array<T, N> subscript");
    }
    if (!bytes.empty())
        std::copy(bytes.begin(), bytes.end(), out_.begin() + size_);
    size_ += bytes.size();
}

void DatagramWriter::begin(std::uint8_t datagram_flags) {
    if (datagram_flags == kFlagsEncrypted) {
        throw ProtocolError("ENet: encrypted datagram to be created but not supported");
    }
    flags_ = datagram_flags;
    commands_ = 0;
    // Leaves room for the header, which finish fills in: commands start at byte 12, or at 16 with
    // a CRC.
    size_ = kDatagramHeaderSize + (flags_ == kFlagsCrc ? kCrcFieldSize : 0);
}

// When the buffer runs out, this throws partway: some bytes of the command are written and size_
// has moved, but the command is not counted. A caller that wants to keep the datagram must check
// the room beforehand with size() and command_length.
void DatagramWriter::append(const EnetCommandHeader& h, std::span<const std::uint8_t> payload) {
    put8(h.type);
    put8(h.channel);
    put8(h.flags);
    put8(h.reserved);
    put32(static_cast<std::uint32_t>(command_length(h, payload.size())));
    put32(h.reliable_seq);
    switch (static_cast<EnetCommandType>(h.type)) {
        case EnetCommandType::Ack:
        case EnetCommandType::AckUnsequenced:
            put32(h.ack_reliable_seq);
            put32(h.ack_sent_time);
            break;
        case EnetCommandType::SendUnreliable:
            put32(h.unreliable_seq);
            break;
        case EnetCommandType::SendUnsequenced:
            put32(h.unsequenced_group);
            break;
        case EnetCommandType::SendFragment:
        case EnetCommandType::SendUnsequencedFragment:
            put32(h.fragment_start_seq);
            put32(h.fragment_count);
            put32(h.fragment_number);
            put32(h.total_length);
            put32(h.fragment_offset);
            break;
        default:
            break;
    }
    put_bytes(payload);
    ++commands_;
}

std::size_t DatagramWriter::finish(const EnetDatagramHeader& h) {
    out_[0] = static_cast<std::uint8_t>(h.peer_id >> 8);
    out_[1] = static_cast<std::uint8_t>(h.peer_id);
    // Taken from begin rather than from `h`, because begin has already laid out the header by
    // these flags.
    out_[2] = flags_;
    out_[3] = static_cast<std::uint8_t>(commands_);
    write32(out_, 4, h.sent_time);
    write32(out_, 8, h.challenge);
    if (flags_ == kFlagsCrc) {
        // begin leaves these four bytes as they were, so they must be cleared before the CRC runs
        // over them.
        write32(out_, kDatagramHeaderSize, 0);
        write32(out_, kDatagramHeaderSize,
                jamcrc(std::span<const std::uint8_t>(out_.data(), size_)));
    }
    return size_;
}

std::size_t build_datagram(const EnetDatagramHeader& header, std::span<const EnetCommand> commands,
                           DatagramBuffer& out) {
    DatagramWriter writer(out);
    writer.begin(header.flags);
    for (const auto& command : commands)
        writer.append(command.header, command.payload.span());
    return writer.finish(header);
}

}  // namespace tarko::enet
