#include "bemlo_lib/subscriptions.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <string_view>

namespace {

using bemlo_lib::subscriptions::ChannelRef;

struct OrderCase {
    std::string_view name;
    ChannelRef left;
    ChannelRef right;
    std::strong_ordering want;
};

TEST(ChannelRef, OrdersByDeviceBytesThenChannel) {
    const OrderCase cases[] = {
        {"ChannelsNumerically", {"Desk", 9}, {"Desk", 10}, std::strong_ordering::less},
        {"CapitalBeforeSmall", {"B", 9}, {"a", 1}, std::strong_ordering::less},
        {"PrefixFirst", {"a", 500}, {"ab", 1}, std::strong_ordering::less},
        // Bytes compare unsigned: a lead byte of 0xC3 sorts after every ASCII letter.
        {"NonAsciiAfterAscii", {"\xC3\xA9", 1}, {"z", 1}, std::strong_ordering::greater},
        {"DeviceBeforeChannel", {"b", 0}, {"a", 65535}, std::strong_ordering::greater},
        {"Equal", {"Desk", 3}, {"Desk", 3}, std::strong_ordering::equal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left <=> c.right, c.want);
        EXPECT_EQ(c.right <=> c.left, 0 <=> (c.left <=> c.right));
        EXPECT_EQ(c.left == c.right, c.want == std::strong_ordering::equal);
    }
}

}  // namespace
