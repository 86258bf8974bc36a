#pragma once
// The device record that discovery fills from mDNS TXT records, ARC channel data and the status
// multicast, and that projections and exports read.

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bemlo_lib::devices {

// Plain IPv4/IPv6 address. `operator<` puts every IPv4 address before every IPv6 address and orders
// each family by its octets, most significant first; discovery never keeps an IPv6 scope.
using IpAddress = asio::ip::address;

struct Device {
    std::string name;  // display name
    std::optional<std::string> model;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product_version;
    std::optional<std::string> dante_version;
    std::optional<std::string> lock_state;
    std::vector<IpAddress> addresses;      // union of the services' addresses, sorted, no duplicates
    std::vector<std::string> link_speeds;  // distinct values of TXT keys containing "link"
    // TXT properties of all services merged, plus the keys that the inventory and the status
    // listener write (see discovery/records.hpp for their names).
    std::unordered_map<std::string, std::string> props;

    friend bool operator==(const Device&, const Device&) = default;
};

// A new device record: the name, nothing else.
[[nodiscard]] Device new_device(std::string name);

// Sorts in address order and drops duplicates, in place.
void sort_unique_addresses(std::vector<IpAddress>& addresses);

}  // namespace bemlo_lib::devices
