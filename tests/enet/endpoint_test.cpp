/*
 * Checks how endpoints print and compare, with tables of pairs run through one loop each. An
 * IPv4-mapped IPv6 address counts as the plain IPv4 address in both text and order.
 */
#include <gtest/gtest.h>

#include "enet/endpoint.hpp"
#include "test_support.hpp"

namespace tarko::enet {
namespace {

using testing::endpoint;

// Gives the result expected when the operands are swapped; equal stays equal.
std::strong_ordering reversed(std::strong_ordering o) {
    if (o < 0)
        return std::strong_ordering::greater;
    if (o > 0)
        return std::strong_ordering::less;
    return std::strong_ordering::equal;
}

TEST(EnetEndpoint, TextForm) {
    // IPv6 text is bracketed to keep the port apart from the address's own colons; a default
    // endpoint prints a placeholder.
    const struct {
        EnetEndpoint e;
        const char* text;
    } rows[] = {
        {endpoint("10.0.0.1", 5055), "10.0.0.1:5055"},
        {endpoint("::ffff:10.0.0.1", 5055), "10.0.0.1:5055"},
        {endpoint("2001:db8::1", 5055), "[2001:db8::1]:5055"},
        {endpoint("::1", 80), "[::1]:80"},
        {EnetEndpoint{}, "<endpoint>"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(endpoint_text(row.e), row.text);
}

TEST(EnetEndpoint, EqualityAndOrder) {
    const struct {
        const char* name;
        EnetEndpoint a;
        EnetEndpoint b;
        std::strong_ordering order;
    } rows[] = {
        {"mapped_equals_plain", endpoint("::ffff:10.0.0.1", 5055), endpoint("10.0.0.1", 5055),
         std::strong_ordering::equal},
        {"port_differs", endpoint("10.0.0.1", 5055), endpoint("10.0.0.1", 5056),
         std::strong_ordering::less},
        {"address_before_port", endpoint("10.0.0.1", 9000), endpoint("10.0.0.2", 1),
         std::strong_ordering::less},
        {"mapped_compares_by_v4", endpoint("::ffff:10.0.0.9", 1), endpoint("10.0.0.2", 1),
         std::strong_ordering::greater},
        {"v4_before_v6", endpoint("255.255.255.255", 65535), endpoint("::1", 1),
         std::strong_ordering::less},
        {"v6_bytewise", endpoint("2001:db8::1", 5), endpoint("2001:db8::2", 5),
         std::strong_ordering::less},
        {"v6_same", endpoint("2001:db8::1", 5), endpoint("2001:db8::1", 5),
         std::strong_ordering::equal},
    };
    // Both directions and == are checked, so the two operators cannot disagree unnoticed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.a <=> row.b, row.order);
        EXPECT_EQ(row.b <=> row.a, reversed(row.order));
        EXPECT_EQ(row.a == row.b, row.order == 0);
    }
}

}  // namespace
}  // namespace tarko::enet
