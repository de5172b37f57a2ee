#pragma once
// Byte layout of datagrams: parsing (raises ProtocolError / CRCError with the
// wire-level texts) and building into a 1200-byte buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "enet/command.hpp"

namespace tarko::enet {

using DatagramBuffer = std::array<std::uint8_t, kMaxDatagramSize>;

struct ParsedDatagram {
    EnetDatagramHeader header;
    std::vector<EnetCommand> commands;
};

// Parses one command at `cursor` and advances the cursor past it.
EnetCommand parse_command(std::span<const std::uint8_t> datagram, std::size_t& cursor);

// Parses a whole datagram into `out`, reusing its command vector's storage.
void parse_datagram(std::span<const std::uint8_t> datagram, ParsedDatagram& out);
ParsedDatagram parse_datagram(std::span<const std::uint8_t> datagram);

// Writes one datagram command by command into a 1200-byte buffer. The header
// is written last, when the command count is known. A write at or beyond the
// end of the buffer raises std::out_of_range.
class DatagramWriter {
public:
    explicit DatagramWriter(DatagramBuffer& out) : out_(out) {}

    // Starts a new datagram; raises ProtocolError for an encrypted header.
    void begin(std::uint8_t datagram_flags);
    void append(const EnetCommandHeader& header, std::span<const std::uint8_t> payload);
    // Fills in the header (command count, CRC) and returns the datagram size.
    std::size_t finish(const EnetDatagramHeader& header);

    std::size_t size() const { return size_; }
    std::size_t command_count() const { return commands_; }

private:
    void put8(std::uint8_t v);
    void put32(std::uint32_t v);
    void put_bytes(std::span<const std::uint8_t> bytes);

    DatagramBuffer& out_;
    std::size_t size_ = 0;
    std::size_t commands_ = 0;
    std::uint8_t flags_ = 0;
};

// Builds a datagram of `commands` (their length fields are recomputed).
std::size_t build_datagram(const EnetDatagramHeader& header, std::span<const EnetCommand> commands,
                           DatagramBuffer& out);

}  // namespace tarko::enet
