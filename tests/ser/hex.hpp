/*
 * Turns hex digits into bytes and bytes back into upper-case text, so tests can compare byte
 * strings as text and print a readable mismatch.
 */
#pragma once
// Hex text <-> bytes for readable test tables ("F3 02 E6", spaces ignored).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarko::ser::testing {

// Digits pair up across whatever is skipped: high holds the first digit of a byte, or -1 when none
// is pending.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int nibble;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // An unpaired last digit is dropped: "F3 0" gives just F3.
    return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out.push_back(' ');
        }
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace tarko::ser::testing
