#include "enet/channel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarko::enet {

bool UnsequencedWindow::accept(std::uint32_t group) {
    if (group < base_ + 128) {
        if (group < base_ || seen_.test(group % 128))
            return false;
    } else {
        // Group 300 moves the base from 0 to 256 and sets bit 44; group 255 is refused from then
        // on. Keeping the base a multiple of 128 gives each group in the range its own bit.
        base_ = group - group % 128;
        seen_.reset();
    }
    seen_.set(group % 128);
    return true;
}

EnetChannel::EnetChannel(std::uint8_t channel_id, std::size_t& held_bytes)
    : id(channel_id),
      held_(&held_bytes),
      reliable_window_(held_bytes),
      unreliable_window_(held_bytes) {}

bool EnetChannel::admits_reliable(const EnetCommandHeader& h) {
    if (delivery_mode(h.flags) == DeliveryMode::ReliableUnsequenced) {
        const auto contiguous = reliable_unsequenced_contiguous_;
        return h.reliable_seq <= contiguous || h.reliable_seq - contiguous <= 128;
    }
    // A fragment is placed by the number of its message's first fragment.
    const auto seq = is_fragment(h.type) ? h.fragment_start_seq : h.reliable_seq;
    if (seq <= incoming_reliable_seq_)
        return true;
    reliable_window_.advance(incoming_reliable_seq_ + 1);
    return reliable_window_.fits(seq);
}

bool EnetChannel::mark_reliable_unsequenced(std::uint32_t seq) {
    auto& contiguous = reliable_unsequenced_contiguous_;
    auto& ahead = reliable_unsequenced_ahead_;
    if (seq <= contiguous || seq - contiguous > 128 || ahead.test(seq % 128))
        return false;
    if (seq == contiguous + 1) {
        contiguous = seq;
        // With 4 contiguous, 6 sets its bit ahead; when 5 comes, the loop takes in 6 as well. Bits
        // are cleared on the way because the number 128 higher uses the same one.
        while (ahead.test((contiguous + 1) % 128)) {
            ahead.reset((contiguous + 1) % 128);
            ++contiguous;
        }
    } else {
        ahead.set(seq % 128);
    }
    return true;
}

EnetChannel::Receipt EnetChannel::receive(std::unique_ptr<EnetCommand> command) {
    const auto& h = command->header;
    switch (delivery_mode(h.flags)) {
        case DeliveryMode::Reliable: {
            const auto seq = h.reliable_seq;
            if (seq <= incoming_reliable_seq_)
                return Receipt::Dropped;
            reliable_window_.advance(incoming_reliable_seq_ + 1);
            if (!reliable_window_.fits(seq))
                return Receipt::ReliableWindowFull;
            if (reliable_window_.holds(seq))
                return Receipt::Dropped;
            reliable_window_.store(seq, std::move(command));
            return Receipt::Kept;
        }
        case DeliveryMode::ReliableUnsequenced:
            if (!mark_reliable_unsequenced(h.reliable_seq))
                return Receipt::Dropped;
            push_ready(std::move(*command));
            return Receipt::Kept;
        case DeliveryMode::Unreliable: {
            const auto seq = h.unreliable_seq;
            if (h.reliable_seq < incoming_reliable_seq_ || seq <= last_unreliable_seq_)
                return Receipt::Dropped;
            unreliable_window_.advance(last_unreliable_seq_ + 1);
            if (!unreliable_window_.fits(seq))
                return Receipt::UnreliableWindowFull;
            if (unreliable_window_.holds(seq))
                return Receipt::Dropped;
            unreliable_window_.store(seq, std::move(command));
            return Receipt::Kept;
        }
        case DeliveryMode::Unsequenced:
            break;
    }
    return Receipt::Dropped;
}

// Fragments of one message are collected in an assembly keyed by the number
// of the first fragment; it enters the receive window as one message once
// complete, whatever order its fragments arrived in.
EnetChannel::Receipt EnetChannel::receive_fragment(const EnetCommand& fragment,
                                                   std::size_t buffer_limit) {
    const auto& h = fragment.header;
    const bool unsequenced = h.is(EnetCommandType::SendUnsequencedFragment);
    const auto start = h.fragment_start_seq;
    if (unsequenced) {
        if (!mark_reliable_unsequenced(h.reliable_seq))
            return Receipt::Dropped;
    } else if (start <= incoming_reliable_seq_ || reliable_window_.holds(start)) {
        return Receipt::Dropped;
    }

    auto it = std::find_if(assemblies_.begin(), assemblies_.end(), [&](const FragmentAssembly& a) {
        return a.start == start && a.unsequenced == unsequenced;
    });
    if (it == assemblies_.end()) {
        FragmentAssembly assembly;
        assembly.start = start;
        assembly.count = h.fragment_count;
        assembly.total = h.total_length;
        assembly.unsequenced = unsequenced;
        if (*held_ + assembly.cost() > buffer_limit)
            return Receipt::OverBufferLimit;
        *held_ += assembly.cost();
        assembly.header = h;
        assembly.buffer = PayloadBuffer(h.total_length);
        assembly.have.assign(h.fragment_count, false);
        assemblies_.push_back(std::move(assembly));
        it = assemblies_.end() - 1;
    } else if (it->count != h.fragment_count || it->total != h.total_length) {
        return Receipt::Dropped;
    }
    auto& assembly = *it;
    if (assembly.have[h.fragment_number])
        return Receipt::Dropped;
    assembly.have[h.fragment_number] = true;
    if (h.fragment_number == 0)
        assembly.header = h;
    if (const std::size_t size = fragment.payload.size(); size > 0)
        std::memcpy(assembly.buffer.data() + h.fragment_offset, fragment.payload.data(), size);
    if (++assembly.received < assembly.count)
        return Receipt::Kept;

    EnetCommand message;
    message.header = assembly.header;
    message.header.type = to_wire(unsequenced ? EnetCommandType::SendReliableUnsequenced
                                              : EnetCommandType::SendReliable);
    message.header.flags =
        command_flags(unsequenced ? DeliveryMode::ReliableUnsequenced : DeliveryMode::Reliable);
    message.header.reliable_seq = start + assembly.count - 1;
    message.header.length = 0;
    message.payload = std::move(assembly.buffer);
    *held_ -= assembly.cost();
    assemblies_.erase(it);

    if (unsequenced) {
        push_ready(std::move(message));
        return Receipt::Kept;
    }
    reliable_window_.advance(incoming_reliable_seq_ + 1);
    if (!reliable_window_.fits(start))
        return Receipt::ReliableWindowFull;
    reliable_window_.store(start, std::make_unique<EnetCommand>(std::move(message)));
    return Receipt::Kept;
}

// The cost is charged before the move, while the payload is still in the command.
void EnetChannel::push_ready(EnetCommand command) {
    *held_ += held_cost(command);
    ready_.push_back(std::move(command));
}

std::optional<EnetCommand> EnetChannel::next_delivery(std::int32_t unreliable_backlog_limit) {
    if (!ready_.empty()) {
        EnetCommand command = std::move(ready_.front());
        ready_.pop_front();
        *held_ -= held_cost(command);
        return command;
    }
    // Unreliable commands go first because delivering the next reliable one raises
    // incoming_reliable_seq_, which makes them outdated.
    if (auto command = next_unreliable(unreliable_backlog_limit))
        return command;
    return next_reliable();
}

// An unreliable command is due when it belongs to the reliable command
// delivered last; older ones are dropped on the way.
std::optional<EnetCommand> EnetChannel::next_unreliable(std::int32_t backlog_limit) {
    auto& window = unreliable_window_;
    if (window.count() == 0)
        return std::nullopt;
    window.advance(last_unreliable_seq_ + 1);
    // With a limit of 2 and five commands held, the three lowest numbers are erased; empty slots
    // on the way leave the count alone. Zero or less means no limit.
    if (backlog_limit > 0) {
        for (std::uint32_t i = 0;
             i < window.size() && window.count() > static_cast<std::uint32_t>(backlog_limit); ++i) {
            window.erase(window.base() + i);
        }
    }
    for (std::uint32_t i = 0; i < window.size() && window.count() > 0; ++i) {
        const auto seq = window.base() + i;
        if (!window.holds(seq))
            continue;
        const auto reliable_seq = window.at(seq).header.reliable_seq;
        if (seq <= last_unreliable_seq_ || reliable_seq < incoming_reliable_seq_) {
            window.erase(seq);
        } else if (reliable_seq == incoming_reliable_seq_) {
            auto command = window.take(seq);
            last_unreliable_seq_ = seq;
            // This also empties slots the scan skipped: if 7 waits for a later reliable number and
            // 8 is due now, taking 8 discards 7.
            window.advance(seq + 1);
            return std::move(*command);
        }
    }
    return std::nullopt;
}

std::optional<EnetCommand> EnetChannel::next_reliable() {
    reliable_window_.advance(incoming_reliable_seq_ + 1);
    const auto next = incoming_reliable_seq_ + 1;
    // A gap stops delivery until the missing number arrives. Assembled messages pass the type test
    // because receive_fragment gave them the type SendReliable.
    if (!reliable_window_.holds(next) || is_fragment(reliable_window_.at(next).header.type))
        return std::nullopt;
    auto command = reliable_window_.take(next);
    incoming_reliable_seq_ = command->header.reliable_seq;
    reliable_window_.advance(incoming_reliable_seq_ + 1);
    return std::move(*command);
}

}  // namespace tarko::enet
