/*
 * Advertises the device over multicast DNS: two main services under the device's instance name and
 * one service for each transmit channel. The identity helpers derive an instance name and a
 * ".local." host name from the machine's host name, and the TXT builders fill each record.
 * register_services_with_advertisement spawns a coroutine that registers everything with the
 * platform responder, browses the cmc type and logs what it finds, and loops until stop. The
 * handle shares State with that coroutine: stop sets a flag and cancels stop_timer, and the
 * completion handler sets done and cancels done_timer to wake joiners.
 */
#include "bemlo_lib/mdns.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/text.hpp"
#include "bemlo_platform/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace bemlo_lib::mdns {

namespace {

namespace facility = bemlo_platform::mdns;

// The two main types are each registered once under the instance name; chan_type is registered
// once for every transmit channel.
constexpr auto cmc_type = "_netaudio-cmc._udp.local.";
constexpr auto arc_type = "_netaudio-arc._udp.local.";
constexpr auto chan_type = "_netaudio-chan._udp.local.";

using text::trim;

// Channels are numbered from 1, and channel 0 is treated as 1. With names {"Left", "  "}, channel
// 1 gives "Left" and channel 2 gives "Output 2", because a blank name falls back.
std::string channel_label(const MdnsDeviceInfo& info, std::uint16_t channel) {
    const std::size_t index = channel == 0 ? 0 : channel - 1u;
    if (index < info.tx_channel_names.size()) {
        const auto label = trim(info.tx_channel_names[index]);
        if (!label.empty()) return std::string(label);
    }
    return fmt::format("Output {}", channel == 0 ? 1 : channel);
}

std::string debug_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", texts[i]);
    return out + "]";
}

std::string debug_set(const std::vector<std::string>& texts) {
    std::string out = "{";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : ", ") + texts[i];
    return out + "}";
}

// Prints "message: error" to stderr directly, not through a logger.
void report(std::string_view message, std::string_view error) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(error.size()), error.data());
}

// Checks what the responder would refuse later, so a record that cannot be built is told apart from
// one the network refuses.
std::expected<facility::ServiceInfo, std::string> build_service(std::string type, std::string instance,
                                                                 const MdnsIdentity& identity,
                                                                 const std::vector<std::string>& addresses,
                                                                 std::uint16_t port, TxtRecord txt) {
    // 63 bytes is the longest DNS label. The host check ignores trailing dots, but the host name
    // is stored exactly as given.
    if (instance.empty() || instance.size() > 63)
        return std::unexpected(fmt::format("instance name \"{}\" must be 1 to 63 bytes", instance));
    std::string_view host = identity.host_name;
    while (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return std::unexpected(std::string("empty host name"));
    facility::ServiceInfo service;
    service.service_type = std::move(type);
    service.instance_name = std::move(instance);
    service.host_name = identity.host_name;
    service.port = port;
    service.addresses = addresses;
    service.txt = std::move(txt);
    return service;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Identity and records

MdnsIdentity MdnsIdentity::from_host_name(std::optional<std::string_view> host_name) {
    // Example: "My Host.example.org" keeps "My Host", which becomes "my-host" and then
    // "my-host-bemlo-das". Invalid UTF-8 or a missing name uses "bemlo", and "café" becomes "caf-"
    // and then "caf" once outer dashes are trimmed.
    std::string_view name = host_name && text::is_valid_utf8(*host_name) ? *host_name : std::string_view("bemlo");
    name = trim(name.substr(0, name.find('.')));
    std::string text;
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
            text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            ++i;
        } else {
            text.push_back('-');  // one per character, however many bytes it takes
            // Taking at least one byte keeps the loop moving even if the length helper returns 0.
            i += std::max<std::size_t>(1, text::utf8_char_length(name.substr(i)));
        }
    }
    const auto first = text.find_first_not_of('-');
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of('-') - first + 1);
    if (text.empty()) text = "bemlo";
    MdnsIdentity identity;
    // A name that already ends in the suffix does not get it twice.
    identity.instance_name = text.ends_with("-bemlo-das") ? text : text + "-bemlo-das";
    identity.host_name = normalize_local_host_name(identity.instance_name);
    return identity;
}

// One byte is held back so the zeroed buffer still ends in a zero even if a long name is cut short
// without one.
MdnsIdentity MdnsIdentity::default_identity() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return from_host_name(std::nullopt);
    return from_host_name(std::string_view(buffer));
}

// Examples: "box" gives "box.local.", "box.local" and "box..." give "box.local." too. An empty or
// blank name takes the default identity's host, whose instance name is never empty, so that path
// does not come back here empty.
std::string normalize_local_host_name(std::string_view name) {
    name = trim(name);
    while (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return MdnsIdentity::default_identity().host_name;
    return std::string(name) + (name.ends_with(".local") ? "." : ".local.");
}

// id joins the receive and transmit counts, e.g. rx 2 and tx 4 give "bemlo-das-2x4". The other
// values are fixed text or come straight from info.
TxtRecord cmc_properties(const MdnsDeviceInfo& info) {
    return {
        {"id", fmt::format("bemlo-das-{}x{}", info.rx_channels, info.tx_channels)},
        {"process", "0"},
        {"cmcp_vers", "1.2.0"},
        {"cmcp_min", "1.0.0"},
        {"server_vers", "0.1.0"},
        {"mf", info.manufacturer},
        {"model", info.model},
        {"plugin_mixer", "available"},
        {"plugin_effects", "EQ,Compressor,Reverb"},
        {"control_api", "/api/das/mixer"},
        {"rx_channels", std::to_string(info.rx_channels)},
        {"tx_channels", std::to_string(info.tx_channels)},
        {"channels", "0x6000004d"},
    };
}

TxtRecord arc_properties(const MdnsDeviceInfo& info) {
    return {
        {"arcp_vers", "2.7.41"},
        {"arcp_min", "0.2.4"},
        {"router_vers", "0.1.0"},
        {"router_info", "bemlo-das mixer/effects"},
        {"plugin_mixer", "available"},
        {"plugin_effects", "EQ,Compressor,Reverb"},
        {"control_api", "/api/das/mixer"},
        {"mf", info.manufacturer},
        {"model", info.model},
        {"rx_channels", std::to_string(info.rx_channels)},
        {"tx_channels", std::to_string(info.tx_channels)},
    };
}

// pcm is the byte width and then pcm_code in hex; bit depth 24 gives "3 " followed by the code.
// nchan is capped at 8.
TxtRecord channel_properties(const MdnsDeviceInfo& info, std::uint16_t channel) {
    TxtRecord txt{
        {"txtvers", "2"},
        {"dbcp1", "0x1102"},
        {"dbcp", "0x1004"},
        {"id", std::to_string(channel)},
        {"rate", std::to_string(info.sample_rate)},
        {"pcm", fmt::format("{} {:x}", info.bit_depth / 8, info.pcm_code)},
        {"enc", std::to_string(info.bit_depth)},
        {"en", std::to_string(info.bit_depth)},
        {"latency_ns", std::to_string(info.latency_ns)},
        {"fpp", fmt::format("{},{}", info.frames_per_packet, info.frames_per_packet_2)},
        {"nchan", std::to_string(std::min<unsigned>(info.tx_channels, 8))},
    };
    // Only channel 1 carries the "default" key, with an empty value.
    if (channel == 1) txt.emplace("default", "");
    return txt;
}

// Example: "Left@my-host-bemlo-das".
std::string tx_channel_instance_name(std::string_view instance_name, const MdnsDeviceInfo& info,
                                     std::uint16_t channel) {
    return fmt::format("{}@{}", channel_label(info, channel), instance_name);
}

// ---------------------------------------------------------------------------------------------------
// Addresses

std::vector<std::string> my_ipv4_interfaces() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // A failed lookup yields an empty list, not an error.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

std::vector<std::string> choose_mdns_addresses(const std::vector<std::string>& interfaces,
                                               asio::ip::address_v4 interface) {
    const auto named = interface.to_string();
    if (std::find(interfaces.begin(), interfaces.end(), named) != interfaces.end()) return {named};
    std::vector<std::string> out;
    for (const auto& text : interfaces) {
        in_addr parsed{};
        if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) continue;
        const std::uint32_t host_order = ntohl(parsed.s_addr);
        const bool shared_address_space = (host_order >> 24) == 100 && ((host_order >> 16) & 0xff) >= 64 &&
                                          ((host_order >> 16) & 0xff) <= 127;
        if (!shared_address_space) out.push_back(text);
    }
    return out;
}

std::vector<std::string> mdns_ipv4_addresses(asio::ip::address_v4 interface) {
    return choose_mdns_addresses(my_ipv4_interfaces(), interface);
}

// ---------------------------------------------------------------------------------------------------
// The advertisement task

struct AdvertisementHandle::State {
    // Both timers expire at the far future, so a wait ends only when the timer is cancelled.
    explicit State(const asio::any_io_executor& executor)
        : stop_timer(executor, asio::steady_timer::time_point::max()),
          done_timer(executor, asio::steady_timer::time_point::max()) {}
    bool stop_requested = false;
    bool done = false;
    asio::steady_timer stop_timer;  // cancelled to wake the task for a stop
    asio::steady_timer done_timer;  // cancelled when the task ends, to wake joiners
};

AdvertisementHandle::AdvertisementHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The flag covers a stop issued while no wait is pending, since cancelling an idle timer wakes
// nothing.
void AdvertisementHandle::stop() {
    state_->stop_requested = true;
    state_->stop_timer.cancel();
}

// Copying the shared pointer keeps State alive during the wait even if the handle is destroyed.
// as_tuple turns the cancellation into a value, so it does not throw.
asio::awaitable<void> AdvertisementHandle::join() {
    auto state = state_;
    if (!state->done) co_await state->done_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

bool AdvertisementHandle::finished() const { return state_->done; }

namespace {

using AdvertState = AdvertisementHandle::State;

// The loop returns once the flag is set, whether the wait ended by a cancel or the flag was
// already true.
asio::awaitable<void> wait_for_stop(std::shared_ptr<AdvertState> state) {
    // The flag catches a stop that came before this wait began: cancelling an idle timer does nothing.
    while (!state->stop_requested) {
        auto [error] = co_await state->stop_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // Aborted without a stop request: another wait of the same pass won and cancelled this one.
        if (error == asio::error::operation_aborted && !state->stop_requested) co_return;
    }
}

// Registers everything; on a failure reports it and says so, leaving what was registered in place.
bool register_all(facility::Daemon& daemon, std::uint16_t cmc_port, std::uint16_t arc_port,
                  std::uint16_t flows_control_port, const MdnsIdentity& identity, const MdnsDeviceInfo& info,
                  const std::vector<std::string>& addresses) {
    // Services are registered in the order cmc, arc, then channels 1 to tx_channels, and the first
    // failure stops the rest.
    const std::pair<const char*, TxtRecord> main_services[] = {
        {cmc_type, cmc_properties(info)},
        {arc_type, arc_properties(info)},
    };
    const std::uint16_t ports[] = {cmc_port, arc_port};
    for (std::size_t i = 0; i < 2; ++i) {
        auto service = build_service(main_services[i].first, identity.instance_name, identity, addresses, ports[i],
                                     main_services[i].second);
        // The comma expression reports the error and then returns false.
        if (!service) return report("valid service info", service.error()), false;
        if (auto done = daemon.register_service(*service); !done)
            return report("Failed to register mDNS service", done.error()), false;
    }
    // Channel services all use flows_control_port, and each is named after its channel label.
    for (unsigned n = 1; n <= info.tx_channels; ++n) {
        const auto channel = static_cast<std::uint16_t>(n);
        auto service = build_service(chan_type, tx_channel_instance_name(identity.instance_name, info, channel),
                                     identity, addresses, flows_control_port, channel_properties(info, channel));
        if (!service) return report("valid channel service info", service.error()), false;
        if (auto done = daemon.register_service(*service); !done)
            return report("Failed to register mDNS channel service", done.error()), false;
    }
    return true;
}

// Only resolved and removed events are logged; other event kinds are dropped.
void log_browse_event(const facility::Event& event) {
    const auto logger = log::logger("bemlo_lib::mdns");
    if (const auto* resolved = std::get_if<facility::ServiceResolved>(&event))
        logger->info("Resolved a new service: {} IP: {}", resolved->info.fullname, debug_set(resolved->info.addresses));
    else if (const auto* removed = std::get_if<facility::ServiceRemoved>(&event))
        logger->info("ServiceRemoved {}, {}", removed->service_type, removed->fullname);
}

// Browsing starts only if every service registered. Without a browse, the loop waits only for a
// stop or the 10-second quiet timer.
asio::awaitable<void> advertise(std::shared_ptr<AdvertState> state, std::uint16_t cmc_port, std::uint16_t arc_port,
                                std::uint16_t flows_control_port, MdnsIdentity identity, MdnsDeviceInfo info,
                                asio::ip::address_v4 interface) {
    using namespace asio::experimental::awaitable_operators;
    using namespace std::chrono_literals;
    const auto executor = co_await asio::this_coro::executor;
    const auto logger = log::logger("bemlo_lib::mdns");

    // If the daemon cannot be created the task ends here, and the completion handler still marks
    // it done.
    auto daemon = facility::Daemon::create();
    if (!daemon) {
        report("Failed to create daemon", daemon.error());
        co_return;
    }
    const auto addresses = mdns_ipv4_addresses(interface);
    logger->info("Registering mDNS services as {} with IPs {}", identity.host_name, debug_list(addresses));

    std::optional<facility::Receiver> browse;
    if (register_all(*daemon, cmc_port, arc_port, flows_control_port, identity, info, addresses)) {
        auto receiver = daemon->browse(cmc_type);
        if (receiver) browse = std::move(*receiver);
        else report("Failed to browse", receiver.error());
    }

    // The browse's descriptor is watched through a duplicate, so closing ours leaves the receiver's open.
    std::optional<asio::posix::stream_descriptor> events;
    // If dup fails it returns -1, and no check is made on that value here.
    if (browse) events.emplace(executor, ::dup(browse->fd()));
    asio::steady_timer quiet(executor);
    // The quiet timer is set again on every pass, so "Still running" appears after 10 seconds with
    // no stop and no event.
    while (!state->stop_requested) {
        quiet.expires_after(10s);
        if (events) {
            // The || operator waits for the first of the three and cancels the others; index 0 is
            // a stop, 1 is readable events and 2 is the quiet timer. Events are drained after any
            // wake.
            auto woke = co_await (wait_for_stop(state) ||
                                  events->async_wait(asio::posix::descriptor_base::wait_read,
                                                     asio::experimental::as_tuple(asio::use_awaitable)) ||
                                  quiet.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
            if (woke.index() == 2) logger->info("Still running");
            while (auto event = browse->try_recv()) log_browse_event(*event);
            // Once the browse reports closed, the descriptor is dropped and later passes take the
            // branch without events.
            if (browse->closed()) events.reset();  // the browse ended: leave it out from now on
        } else {
            auto woke = co_await (wait_for_stop(state) || quiet.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
            if (woke.index() == 1) logger->info("Still running");
        }
    }

    logger->info("Shutting down mDNS daemon");
    // The duplicate descriptor is closed before the receiver, and both are released before the
    // daemon shuts down.
    events.reset();
    browse.reset();
    if (auto down = daemon->shutdown(); !down) report("Failed to shut down mDNS daemon", down.error());
}

}  // namespace

// Returns at once; registration happens later on the executor. The handle and the coroutine share
// the same State.
AdvertisementHandle register_services_with_advertisement(asio::any_io_executor executor, std::uint16_t cmc_port,
                                                         std::uint16_t arc_port, std::uint16_t flows_control_port,
                                                         MdnsIdentity identity, MdnsDeviceInfo info,
                                                         asio::ip::address_v4 interface) {
    auto state = std::make_shared<AdvertState>(executor);
    asio::co_spawn(
        executor,
        advertise(state, cmc_port, arc_port, flows_control_port, std::move(identity), std::move(info), interface),
        [state](std::exception_ptr) {
            // Runs whether advertise returned or threw (the exception is ignored), so join always
            // wakes.
            state->done = true;
            state->done_timer.cancel();
        });
    return AdvertisementHandle(state);
}

}  // namespace bemlo_lib::mdns
