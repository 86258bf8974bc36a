/*
 * Creates a device record holding only its name and sorts an address list with duplicates removed.
 */
#include "bemlo_lib/devices.hpp"

#include <algorithm>
#include <utility>

namespace bemlo_lib::devices {

Device new_device(std::string name) {
    Device device;
    device.name = std::move(name);
    return device;
}

void sort_unique_addresses(std::vector<IpAddress>& addresses) {
    std::sort(addresses.begin(), addresses.end());
    // unique drops only adjacent repeats, so it relies on the sort just before.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

}  // namespace bemlo_lib::devices
