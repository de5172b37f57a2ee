#pragma once
// Raise-to-delivery latencies in a fixed log-linear histogram: every value
// lands in a bucket at most 1/64 of its size wide, recording never
// allocates, and the histograms of several workers add up bucket by bucket
// (they travel over pipes as plain bytes).

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace tarko::bots {

class LatencyHistogram {
public:
    static constexpr int kSubBits = 6;
    static constexpr std::uint64_t kSub = 1U << kSubBits;
    // Up to 2^41 ns (about 36 minutes); longer values go to the last bucket.
    static constexpr int kMaxExponent = 41;
    static constexpr std::size_t kBuckets = kSub + (kMaxExponent - kSubBits) * kSub;

    void record(std::uint64_t ns) {
        ++buckets_[index_of(ns)];
        ++count_;
        max_ = std::max(max_, ns);
    }

    void add(const LatencyHistogram& other) {
        for (std::size_t i = 0; i < kBuckets; ++i)
            buckets_[i] += other.buckets_[i];
        count_ += other.count_;
        max_ = std::max(max_, other.max_);
    }

    std::uint64_t count() const { return count_; }
    std::uint64_t max() const { return max_; }

    // The value below which a share `q` (0..1) of the samples lie: the middle
    // of the bucket holding that sample. 0 without samples.
    std::uint64_t quantile(double q) const {
        if (count_ == 0)
            return 0;
        const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_ - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += buckets_[i];
            if (seen >= rank)
                return std::min(middle_of(i), max_);
        }
        return max_;
    }

private:
    static std::size_t index_of(std::uint64_t ns) {
        if (ns < kSub)
            return static_cast<std::size_t>(ns);
        const int exponent = std::bit_width(ns) - 1;
        if (exponent >= kMaxExponent)
            return kBuckets - 1;
        const auto mantissa = (ns >> (exponent - kSubBits)) & (kSub - 1);
        return static_cast<std::size_t>(kSub + (exponent - kSubBits) * kSub + mantissa);
    }

    static std::uint64_t middle_of(std::size_t index) {
        if (index < kSub)
            return index;
        const int exponent = static_cast<int>((index - kSub) / kSub) + kSubBits;
        const std::uint64_t mantissa = (index - kSub) % kSub;
        const std::uint64_t width = std::uint64_t{1} << (exponent - kSubBits);
        return (std::uint64_t{1} << exponent) + mantissa * width + width / 2;
    }

    std::array<std::uint64_t, kBuckets> buckets_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace tarko::bots
