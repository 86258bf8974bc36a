// Our ARC client from the command line, for scenes: "add IP PORT RX TX_CHANNEL TX_DEVICE" subscribes a
// receive channel, "remove IP PORT RX" unsubscribes it. Exits 0 on success, 1 with the error's text.
// Test tooling, not a product.
#include "bemlo_lib/arc/client.hpp"
#include "bemlo_lib/number.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    namespace client = bemlo_lib::arc::client;
    const std::string_view verb = argc > 1 ? argv[1] : "";
    const bool counted = (verb == "add" && argc == 7) || (verb == "remove" && argc == 5);
    std::error_code bad;
    const auto address = counted ? asio::ip::make_address(argv[2], bad) : asio::ip::address();
    const auto port = bemlo_lib::number::parse_unsigned<std::uint16_t>(counted ? argv[3] : "");
    const auto rx = bemlo_lib::number::parse_unsigned<std::uint16_t>(counted ? argv[4] : "");
    if (!counted || bad || !port || !rx) {
        std::fputs("usage: bemlo-e2e-arc add IP PORT RX TX_CHANNEL TX_DEVICE | remove IP PORT RX\n", stderr);
        return 2;
    }
    const auto timeout = std::chrono::seconds(2);
    const auto result = verb == "add"
                            ? client::add_subscription(address, *port, *rx, argv[5], argv[6], timeout)
                            : client::remove_subscription(address, *port, *rx, timeout);
    if (!result) {
        std::fprintf(stderr, "%s\n", client::debug_string(result.error()).c_str());
        return 1;
    }
    return 0;
}
