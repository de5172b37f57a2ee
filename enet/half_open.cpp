#include "enet/half_open.hpp"

namespace tarko::enet {

HalfOpenTable::HalfOpenTable(const KeyedHash& hash, HalfOpenLimits limits)
    : limits_(limits),
      by_address_(0, KeyedAddressHash{&hash}),
      hosts_(0, KeyedAddressHash{&hash}),
      prefixes_(0, KeyedAddressHash{&hash}) {}

HalfOpen* HalfOpenTable::find(const AddressKey& address) {
    const auto it = by_address_.find(address);
    return it == by_address_.end() ? nullptr : &slots_[it->second].entry;
}

template <HalfOpenTable::Links HalfOpenTable::Slot::*Member>
void HalfOpenTable::push_back(List& list, std::uint32_t index) {
    Links& links = slots_[index].*Member;
    links.prev = list.tail;
    links.next = kNone;
    if (list.tail != kNone)
        (slots_[list.tail].*Member).next = index;
    else
        list.head = index;
    list.tail = index;
    ++list.count;
}

template <HalfOpenTable::Links HalfOpenTable::Slot::*Member>
void HalfOpenTable::unlink(List& list, std::uint32_t index) {
    const Links links = slots_[index].*Member;
    if (links.prev != kNone)
        (slots_[links.prev].*Member).next = links.next;
    else
        list.head = links.next;
    if (links.next != kNone)
        (slots_[links.next].*Member).prev = links.prev;
    else
        list.tail = links.prev;
    --list.count;
}

HalfOpen& HalfOpenTable::add(const HalfOpen& entry) {
    std::uint32_t index = 0;
    if (!free_slots_.empty()) {
        index = free_slots_.back();
        free_slots_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    slots_[index].entry = entry;
    by_address_.emplace(entry.address, index);
    push_back<&Slot::all>(all_, index);
    push_back<&Slot::host>(hosts_[entry.address.host], index);
    push_back<&Slot::prefix>(prefixes_[entry.address.prefix()], index);
    return slots_[index].entry;
}

void HalfOpenTable::remove(std::uint32_t index, HalfOpen& out) {
    Slot& slot = slots_[index];
    out = slot.entry;
    by_address_.erase(slot.entry.address);
    unlink<&Slot::all>(all_, index);
    const auto host = hosts_.find(slot.entry.address.host);
    unlink<&Slot::host>(host->second, index);
    if (host->second.count == 0)
        hosts_.erase(host);
    const auto prefix = prefixes_.find(slot.entry.address.prefix());
    unlink<&Slot::prefix>(prefix->second, index);
    if (prefix->second.count == 0)
        prefixes_.erase(prefix);
    free_slots_.push_back(index);
}

bool HalfOpenTable::take_oldest(HalfOpen& out) {
    if (all_.head == kNone)
        return false;
    remove(all_.head, out);
    return true;
}

bool HalfOpenTable::take(const AddressKey& address, HalfOpen& out) {
    const auto it = by_address_.find(address);
    if (it == by_address_.end())
        return false;
    remove(it->second, out);
    return true;
}

bool HalfOpenTable::next_expiry(std::uint32_t& due_ms) const {
    if (all_.head == kNone)
        return false;
    due_ms = slots_[all_.head].entry.created_ms + limits_.timeout_ms;
    return true;
}

std::uint32_t HalfOpenTable::count_of_host(const HostKey& host) const {
    const auto it = hosts_.find(host);
    return it == hosts_.end() ? 0 : it->second.count;
}

std::uint32_t HalfOpenTable::count_of_prefix(const PrefixKey& prefix) const {
    const auto it = prefixes_.find(prefix);
    return it == prefixes_.end() ? 0 : it->second.count;
}

}  // namespace tarko::enet
