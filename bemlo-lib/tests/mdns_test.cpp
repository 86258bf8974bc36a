/*
 * Tests the mDNS advertisement of a bemlo device: normalising a local host name, deriving an
 * instance name from the computer's name, the TXT property tables for the cmc, arc and per-channel
 * services, channel instance names, and which IPv4 addresses are advertised. Two tests run a live
 * advertisement on an asio io_context: one resolves each service from a peer through the TwoHosts
 * fixture and then stops the handle from the loop's thread, and the other stops it before the loop
 * has run. The handle's join() awaitable and finished() show that the task really ended.
 */
#include "bemlo_lib/mdns.hpp"

#include "two_hosts.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace bemlo_lib::mdns;

// Only two channel names for eight transmit channels, so later channels fall back to "Output N"
// names.
MdnsDeviceInfo default_info() {
    MdnsDeviceInfo info;
    info.manufacturer = "bemlo";
    info.model = "Bemlo Stereo 0";
    info.tx_channel_names = {"Output 1", "Output 2"};
    info.sample_rate = 48000;
    info.latency_ns = 5'000'000;
    info.rx_channels = 8;
    info.tx_channels = 8;
    return info;
}

TEST(MdnsHostName, Normalises) {
    // Input that is empty or holds only blanks and dots falls back to the default identity's host
    // name.
    const std::string fallback = MdnsIdentity::default_identity().host_name;
    const struct {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"Bare", "studio", "studio.local."},
        {"AlreadyLocal", "studio.local.", "studio.local."},
        {"LocalWithoutDot", "studio.local", "studio.local."},
        {"BlanksAndDots", "  studio... ", "studio.local."},
        {"UpperCaseLocalIsNotLocal", "studio.LOCAL", "studio.LOCAL.local."},
        {"Empty", "", fallback},
        {"OnlyDots", " ... ", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_local_host_name(c.in), c.want);
    }
}

TEST(MdnsIdentity, DerivesFromTheComputersName) {
    const struct {
        const char* name;
        std::optional<std::string> host;
        std::string instance;
    } cases[] = {
        {"SpacesBecomeDashes", "Studio Mac.local", "studio-mac-bemlo-das"},
        {"OneDashPerCharacterNotPerByte", "Ünïcode Box", "n-code-box-bemlo-das"},
        {"RunsAreKept", "a  b", "a--b-bemlo-das"},
        {"AlreadySuffixed", "x-bemlo-das.lan", "x-bemlo-das"},
        {"NothingLeft", "---.local", "bemlo-bemlo-das"},
        {"Unavailable", std::nullopt, "bemlo-bemlo-das"},
        {"NotUtf8", std::string("\xff\xfe"), "bemlo-bemlo-das"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identity = MdnsIdentity::from_host_name(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt);
        EXPECT_EQ(identity.instance_name, c.instance);
        EXPECT_EQ(identity.host_name, c.instance + ".local.");
    }
}

TEST(MdnsRecords, TxtTablesForTheDefaultDevice) {
    const auto info = default_info();
    const auto cmc = cmc_properties(info);
    // The id follows rx by tx channels: 8 and 8 give bemlo-das-8x8, and the live test's 8 and 2
    // give bemlo-das-8x2.
    EXPECT_EQ(cmc.size(), 13u);
    EXPECT_EQ(cmc.at("id"), "bemlo-das-8x8");
    EXPECT_EQ(cmc.at("channels"), "0x6000004d");
    const auto arc = arc_properties(info);
    EXPECT_EQ(arc.size(), 11u);
    EXPECT_EQ(arc.at("router_info"), "bemlo-das mixer/effects");
    EXPECT_EQ(arc.at("tx_channels"), "8");

    const auto first = channel_properties(info, 1);
    // Only channel 1 carries the extra "default" key, so it has 12 entries against 11 for channel
    // 2.
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ(first.at("default"), "");
    EXPECT_EQ(first.at("pcm"), "3 e");
    EXPECT_EQ(first.at("fpp"), "48,2");
    EXPECT_EQ(first.at("latency_ns"), "5000000");
    EXPECT_EQ(first.at("id"), "1");
    const auto second = channel_properties(info, 2);
    EXPECT_EQ(second.size(), 11u);
    EXPECT_FALSE(second.contains("default"));
    EXPECT_EQ(second.at("nchan"), "8");

    auto wide = info;
    wide.tx_channels = 12;
    // nchan is 2 for two transmit channels in the live test but 8 for twelve here, so in these
    // cases it does not grow past 8.
    EXPECT_EQ(channel_properties(wide, 12).at("nchan"), "8");
}

TEST(MdnsRecords, ChannelInstanceNamesFallBackToOutputN) {
    auto info = default_info();
    info.tx_channels = 4;
    info.tx_channel_names = {" Mix L ", "   "};
    // Names are trimmed, index 0 is treated like channel 1, and a blank name or a channel past the
    // end of the list becomes "Output N".
    EXPECT_EQ(tx_channel_instance_name("Bemlo Stereo 0", info, 1), "Mix L@Bemlo Stereo 0");
    EXPECT_EQ(tx_channel_instance_name("Bemlo Stereo 0", info, 0), "Mix L@Bemlo Stereo 0");
    EXPECT_EQ(tx_channel_instance_name("Bemlo Stereo 0", info, 2), "Output 2@Bemlo Stereo 0");
    EXPECT_EQ(tx_channel_instance_name("Bemlo Stereo 0", info, 4), "Output 4@Bemlo Stereo 0");
}

TEST(MdnsAddresses, ChoosesWhatToAdvertise) {
    const std::vector<std::string> host{"192.0.2.10", "100.100.1.1", "198.51.100.3"};
    const struct {
        const char* name;
        std::vector<std::string> interfaces;
        const char* interface;
        std::vector<std::string> want;
    } cases[] = {
        {"NoneNamed", host, "0.0.0.0", {"192.0.2.10", "198.51.100.3"}},
        {"NamesAHostAddress", host, "198.51.100.3", {"198.51.100.3"}},
        {"NamedEvenInSharedSpace", host, "100.100.1.1", {"100.100.1.1"}},
        {"NotOnThisHost", host, "203.0.113.1", {"192.0.2.10", "198.51.100.3"}},
        {"SharedSpaceEdges", {"100.63.0.1", "100.64.0.1", "100.127.255.1", "100.128.0.1"}, "0.0.0.0",
         {"100.63.0.1", "100.128.0.1"}},
        {"OnlySharedSpace", {"100.100.1.1"}, "0.0.0.0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_mdns_addresses(c.interfaces, asio::ip::make_address_v4(c.interface)), c.want);
    }
}

class Advertisement : public bemlo_test::TwoHosts {
protected:
    // Runs the peer's resolver script inside the peer through the fixture and returns its output
    // for substring checks; a non-zero exit status fails the test.
    std::string resolve(const std::string& type, const std::string& instance) {
        const auto [out, status] = bemlo_test::capture(in_peer(
            std::string("/usr/bin/python3 ") + BEMLO_SOURCE_ROOT "/platform/tests/mdns_peer.py resolve 192.0.2.2 " +
            type + " '" + instance + "'"));
        EXPECT_EQ(status, 0) << out;
        return out;
    }
};

TEST_F(Advertisement, PeerResolvesEveryServiceUntilStopped) {
    asio::io_context loop;
    auto info = default_info();
    info.tx_channels = 2;
    MdnsIdentity identity{"Bemlo Stereo 0", "bemlo-virtual-audio.local."};
    // The three ports show up again as the cmc, arc and channel service ports that the peer
    // resolves.
    auto handle = register_services_with_advertisement(loop.get_executor(), 8800, 4440, 4455, identity, info,
                                                       asio::ip::address_v4::any());
    bool joined = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            co_await handle.join();
            joined = true;
        },
        asio::detached);
    // The loop runs on its own thread so that the blocking resolve calls on this thread can be
    // answered.
    std::jthread runner([&] { loop.run(); });

    const auto cmc = resolve("_netaudio-cmc._udp.local.", "Bemlo Stereo 0");
    EXPECT_NE(cmc.find(R"("server": "bemlo-virtual-audio.local.", "port": 8800, "addresses": ["192.0.2.1"])"),
              std::string::npos) << cmc;
    EXPECT_NE(cmc.find(R"("id": "bemlo-das-8x2")"), std::string::npos) << cmc;
    EXPECT_NE(resolve("_netaudio-arc._udp.local.", "Bemlo Stereo 0").find(R"("port": 4440)"), std::string::npos);
    const auto chan2 = resolve("_netaudio-chan._udp.local.", "Output 2@Bemlo Stereo 0");
    EXPECT_NE(chan2.find(R"("port": 4455)"), std::string::npos) << chan2;
    EXPECT_NE(chan2.find(R"("nchan": "2")"), std::string::npos) << chan2;

    asio::post(loop, [&] { handle.stop(); });  // as the device service does, on the loop's thread
    // run returns only once stop has let the advertisement task and the join coroutine finish,
    // which joined and finished() then confirm.
    runner.join();
    EXPECT_TRUE(joined);
    EXPECT_TRUE(handle.finished());
}

TEST(AdvertisementHandle, StopBeforeTheTaskRunsStillEndsIt) {
    asio::io_context loop;
    auto handle = register_services_with_advertisement(loop.get_executor(), 8800, 0, 4455,
                                                       MdnsIdentity{"X", "x.local."}, default_info(),
                                                       asio::ip::address_v4::any());
    // stop is called before the loop has run anything; run_for caps the wait at 20 seconds, so a
    // task that never ends makes the test fail instead of hang.
    handle.stop();
    loop.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(handle.finished());
}

}  // namespace
