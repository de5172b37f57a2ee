#pragma once
// Per-channel state of a connection: outgoing queues and sequence counters,
// the sender's view of what the other side has acknowledged, and the receive
// windows that put incoming commands in order (the rules of each delivery
// mode live in channel.cpp). Windows are fixed slot arrays (a command with
// sequence number s lives in slot s mod N) holding pointers, made when a
// window first holds a command.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "enet/command.hpp"
#include "enet/delivery.hpp"

namespace tarko::enet {

// A reliable command on its way out, with its retransmission bookkeeping.
struct OutgoingCommand {
    EnetCommand command;
    std::uint32_t sent_time = 0;
    std::uint8_t sendings = 0;
    std::uint32_t timeout = 0;  // 0 until first sent
    std::uint32_t deadline = 0;
};

// Bytes a held command keeps alive, charged against the peer's buffer limit.
inline std::size_t held_cost(const EnetCommand& command) {
    return sizeof(EnetCommand) + command.payload.footprint();
}

template <std::uint32_t N>
class ReceiveWindow {
public:
    explicit ReceiveWindow(std::size_t& held_bytes) : held_(&held_bytes) {}

    std::uint32_t base() const { return base_; }
    std::uint32_t count() const { return count_; }
    static constexpr std::uint32_t size() { return N; }

    // Moves the base up to `new_base` (never down), emptying the slots passed.
    void advance(std::uint32_t new_base) {
        const std::uint32_t distance = new_base - base_;
        if (distance == 0 || distance >= 0x80000000U)
            return;
        if (count_ > 0) {
            const std::uint32_t passed = distance < N ? distance : N;
            for (std::uint32_t i = 0; i < passed; ++i)
                clear_slot((base_ + i) % N);
        }
        base_ = new_base;
    }

    // For `seq` not below the base: whether it has a slot right now.
    bool fits(std::uint32_t seq) const { return seq - base_ < N; }
    bool holds(std::uint32_t seq) const {
        const auto i = seq % N;
        return slots_ && slots_->commands[i] != nullptr && slots_->seqs[i] == seq;
    }
    EnetCommand& at(std::uint32_t seq) { return *slots_->commands[seq % N]; }

    // Stores `command` under `seq`, replacing whatever its slot holds.
    void store(std::uint32_t seq, std::unique_ptr<EnetCommand> command) {
        if (!slots_)
            slots_ = std::make_unique<Slots>();
        const auto i = seq % N;
        clear_slot(i);
        *held_ += held_cost(*command);
        slots_->commands[i] = std::move(command);
        slots_->seqs[i] = seq;
        ++count_;
    }

    std::unique_ptr<EnetCommand> take(std::uint32_t seq) {
        if (!slots_)
            return nullptr;
        auto command = std::move(slots_->commands[seq % N]);
        if (command) {
            *held_ -= held_cost(*command);
            --count_;
        }
        return command;
    }

    void erase(std::uint32_t seq) { clear_slot(seq % N); }

private:
    void clear_slot(std::uint32_t i) {
        if (!slots_ || !slots_->commands[i])
            return;
        *held_ -= held_cost(*slots_->commands[i]);
        slots_->commands[i].reset();
        --count_;
    }

    // Made when the window first holds a command: most channels of an idle
    // connection never do (an unreliable window of 256 slots is 3 KiB), and
    // tens of thousands of connections would carry them all the same.
    struct Slots {
        std::array<std::uint32_t, N> seqs{};
        std::array<std::unique_ptr<EnetCommand>, N> commands{};
    };

    std::size_t* held_;
    std::unique_ptr<Slots> slots_;
    std::uint32_t base_ = 1;
    std::uint32_t count_ = 0;
};

// The sender's picture of one sequence of reliable commands: the lowest
// number not yet acknowledged and which ones above it are. Commands are sent
// only while they fall within the receiver's window from that number.
class SendWindow {
public:
    static constexpr std::uint32_t kSize = 128;

    bool allows(std::uint32_t seq) const { return seq - base_ < kSize; }
    void acknowledge(std::uint32_t seq) {
        if (seq - base_ >= kSize)
            return;
        acked_.set(seq % kSize);
        while (acked_.test(base_ % kSize)) {
            acked_.reset(base_ % kSize);
            ++base_;
        }
    }

private:
    std::uint32_t base_ = 1;
    std::bitset<kSize> acked_;
};

// A large message being put together from its fragments.
struct FragmentAssembly {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    std::uint32_t total = 0;
    std::uint32_t received = 0;
    bool unsequenced = false;
    EnetCommandHeader header;
    PayloadBuffer buffer;
    std::vector<bool> have;

    std::size_t cost() const { return sizeof(FragmentAssembly) + total + count / 8; }
};

// Which unsequenced groups of a connection arrived: every group below the
// base is done with, and a ring marks those seen among the 128 from the base.
class UnsequencedWindow {
public:
    // Whether `group` is new; it is then marked. A group beyond the ring
    // moves the window up to it.
    bool accept(std::uint32_t group);

private:
    std::uint32_t base_ = 0;
    std::bitset<128> seen_;
};

// One channel of a connection. Its sending side is driven by the peer's
// queueing and flush (the public fields); its receiving side keeps the
// receive windows to itself: the peer hands it what arrived and asks it for
// what is due, in the channel's order.
class EnetChannel {
public:
    // What became of a command handed to the receiving side.
    enum class Receipt : std::uint8_t {
        Kept,                  // held, made ready, or added to a message being assembled
        Dropped,               // a duplicate, or one the channel has moved past
        ReliableWindowFull,    // beyond the reliable receive window
        UnreliableWindowFull,  // beyond the unreliable receive window
        OverBufferLimit,       // assembling it would take the peer over its buffer limit
    };

    // `held_bytes` is the peer's count of the bytes held for receiving; the
    // channel keeps it up to date and must not outlive it.
    EnetChannel(std::uint8_t channel_id, std::size_t& held_bytes);

    // Whether a reliable data command (a fragment too) may be acknowledged:
    // it falls within the receive window, or it is old, so that the sender
    // needs the acknowledgement again. One beyond the window is not
    // acknowledged, so that its sender keeps it and retries.
    bool admits_reliable(const EnetCommandHeader& header);
    // Takes a complete reliable, reliable unsequenced or unreliable command
    // (unsequenced ones the peer keeps in order itself).
    Receipt receive(std::unique_ptr<EnetCommand> command);
    // Takes a fragment whose number, offset and lengths the peer has checked.
    // `buffer_limit` is the most the peer may hold in receive buffers.
    Receipt receive_fragment(const EnetCommand& fragment, std::size_t buffer_limit);
    // Queues a command for delivery as it is, before anything sequenced.
    void push_ready(EnetCommand command);
    // The next command due for delivery: ready ones first, then unreliable
    // ones of the current reliable sequence, then the next reliable one.
    // Unreliable commands beyond `unreliable_backlog_limit` (when above 0)
    // are dropped, oldest first.
    std::optional<EnetCommand> next_delivery(std::int32_t unreliable_backlog_limit);

    std::uint8_t id;

    std::deque<OutgoingCommand> outgoing_reliable;
    std::deque<EnetCommand> outgoing_unreliable;
    std::uint32_t outgoing_reliable_seq = 0;
    std::uint32_t outgoing_unreliable_seq = 0;
    std::uint32_t outgoing_reliable_unsequenced_seq = 0;
    SendWindow reliable_send_window;
    SendWindow reliable_unsequenced_send_window;

private:
    // Marks reliable-unsequenced number `seq` as received; false when it
    // was already, or lies beyond the 128 numbers that can be marked.
    bool mark_reliable_unsequenced(std::uint32_t seq);
    std::optional<EnetCommand> next_unreliable(std::int32_t backlog_limit);
    std::optional<EnetCommand> next_reliable();

    std::size_t* held_;

    std::uint32_t incoming_reliable_seq_ = 0;
    ReceiveWindow<128> reliable_window_;
    std::uint32_t last_unreliable_seq_ = 0;
    ReceiveWindow<256> unreliable_window_;
    std::deque<EnetCommand> ready_;

    // Reliable-unsequenced numbers received: all up to `contiguous`, plus
    // those marked in the ring for the 128 numbers above it.
    std::uint32_t reliable_unsequenced_contiguous_ = 0;
    std::bitset<128> reliable_unsequenced_ahead_;

    std::vector<FragmentAssembly> assemblies_;
};

}  // namespace tarko::enet
