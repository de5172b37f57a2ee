#pragma once
// A value per 16-bit peer id, kept in pages of 256 made on first use. Peer
// ids are drawn at random from the whole range, so a flat array would take
// all 65,536 entries with a port's first connection; pages hold about as
// many entries as there are connections (all of them at a few hundred).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarko::enet {

template <class T>
class PagedById {
public:
    // The value of `id`, or null when its page was never made (a default
    // value).
    const T* find(std::uint16_t id) const {
        const auto& page = pages_[id >> 8];
        return page ? &(*page)[id & 0xFF] : nullptr;
    }
    // The value of `id`, its page made when needed.
    T& at(std::uint16_t id) {
        auto& page = pages_[id >> 8];
        if (!page)
            page = std::make_unique<Page>();
        return (*page)[id & 0xFF];
    }

private:
    using Page = std::array<T, 256>;
    std::array<std::unique_ptr<Page>, 256> pages_;
};

}  // namespace tarko::enet
