#include "bemlo_lib/api/client.hpp"

#include "child_process.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bemlo_lib::api::client {
namespace {

using namespace std::chrono_literals;

// The hang guard of waits for what must come: long enough for any load, and it only bounds a failure.
constexpr auto hang_guard = 60s;
using bemlo_test::ChildProcess;
using bemlo_test::eventually;
using nlohmann::json;

// das_server.py beside this test, on `address` of the test's own namespace, answering `routes`.
class DasServer {
public:
    explicit DasServer(const std::map<std::string, json>& routes, const std::string& address = "127.0.0.1")
        : address_(address),
          process_({"/usr/bin/python3", BEMLO_SOURCE_ROOT "/bemlo-lib/tests/api/das_server.py", address,
                    json(routes).dump()}) {
        const auto line = process_.read_line(hang_guard);
        if (line.starts_with("port ")) port_ = line.substr(5);
    }

    bool up() const { return !port_.empty(); }
    std::string base() const { return "http://" + address_ + ":" + port_; }
    std::string url(const std::string& path) const { return base() + path; }

    // The next `count` request lines ("request PATH active=N auth=yes|no"), skipping other lines.
    std::vector<std::string> requests(std::size_t count) {
        std::vector<std::string> seen;
        while (seen.size() < count) {
            auto line = process_.read_until("request ", hang_guard);
            if (line.empty()) break;
            seen.push_back(line.substr(8));
        }
        return seen;
    }
    // The number of body bytes the server wrote on a "stream" route before the client left.
    long long bytes_sent() {
        const auto line = process_.read_until("sent ", 30s);
        return line.empty() ? -1 : std::stoll(line.substr(line.rfind(' ') + 1));
    }
    // Ends the server; connections it holds open close with it.
    void stop() { process_.stop(3s); }

private:
    std::string address_;
    std::string port_;
    ChildProcess process_;
};

constexpr auto snapshot_body = R"({
  "devices": [
    {"key": "stage.local",
     "device": {"name": "Stage before", "addresses": [], "link_speeds": [], "props": {}},
     "services": []},
    {"key": "stage.local",
     "device": {"name": "Stage", "addresses": ["127.0.0.5"], "link_speeds": [], "props": {}},
     "services": [{"kind": "Routing", "service_type": "_netaudio-arc._udp.local.",
                   "fullname": "Stage._netaudio-arc._udp.local.", "instance_name": "Stage",
                   "hostname": "stage.local.", "port": 4440, "addresses": ["127.0.0.5"], "properties": {}}]}],
  "events": [
    {"timestamp_unix_ms": 1500, "kind": "warning", "severity": "high", "service_type": "_t",
     "text": "late"},
    {"timestamp_unix_ms": 2000, "kind": "resolved", "service_type": "_t", "device_name": "Stage",
     "text": "up"}]
})";

constexpr auto state_body = R"({"rx_channels": 2, "tx_channels": 4})";

json ok(const std::string& body) { return {{"body", body}}; }
json status(int code) { return {{"status", code}, {"body", "error"}}; }
json redirect(const std::string& location, int code = 302) {
    return {{"status", code}, {"location", location}};
}

PollerOptions polling_every(std::chrono::milliseconds interval) {
    PollerOptions options;
    options.interval = interval;
    return options;
}

TEST(NormalizeBaseUrl, TrimsSlashesAndAddsTheScheme) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"http://das.local:8080", "http://das.local:8080"},
             {"  https://das.local/// \n", "https://das.local"},
             {"das.local:8080/", "http://das.local:8080"},
             {"HTTP://das.local", "http://HTTP://das.local"},
             {"", "http://"},
             {" \t ", "http://"},
             {"http://", "http://http:"},
             {"http://das.local/api/", "http://das.local/api"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_base_url(c.text), c.want);
    }
}

TEST(ToDiscoveryEvent, KindIsExactAndTimeSplitsIntoSecondsAndNanoseconds) {
    struct Case {
        std::string_view kind;
        discovery::DiscoveryEventKind want;
    };
    using enum discovery::DiscoveryEventKind;
    for (const auto& c : std::initializer_list<Case>{{"removed", removed},
                                                     {"warning", warning},
                                                     {"Warning", resolved},
                                                     {"resolved", resolved},
                                                     {"", resolved},
                                                     {"removed ", resolved}}) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(to_discovery_event({0, std::string(c.kind), "info", "_t", std::nullopt, "x"}).kind, c.want);
    }
    const auto event =
        to_discovery_event({1500, "removed", "high", "_netaudio-arc._udp.local.", "Box", "gone"});
    EXPECT_EQ(event, (discovery::DiscoveryEvent{
                         "_netaudio-arc._udp.local.", "gone", "Box", {1, 500'000'000}, removed}));
    const auto far = to_discovery_event({18446744073709551615u, "", "", "", std::nullopt, ""});
    EXPECT_EQ(far.timestamp, (discovery::SystemTime{18446744073709551, 615'000'000}));
}

TEST(FetchDasSnapshot, ReadsDevicesEventsAndStateFromTheServer) {
    DasServer server({{"/snapshot", ok(snapshot_body)}, {"/api/das", ok(state_body)}});
    ASSERT_TRUE(server.up());
    const auto fetched = fetch_das_snapshot(server.base());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;

    ASSERT_EQ(fetched->inventory.devices.size(), 1u);
    EXPECT_EQ(fetched->inventory.devices.at("stage.local").device.name, "Stage");  // the later one
    ASSERT_EQ(fetched->events.size(), 2u);
    EXPECT_EQ(fetched->events[0].kind, discovery::DiscoveryEventKind::warning);
    EXPECT_EQ(fetched->events[0].device, std::nullopt);
    EXPECT_EQ(fetched->events[1].device, "Stage");
    ASSERT_TRUE(fetched->state.has_value()) << fetched->state.error();
    EXPECT_EQ(fetched->state->tx_channels, 4);
    // The fallback is not asked when the primary state answers.
    EXPECT_EQ(server.requests(2),
              (std::vector<std::string>{"/snapshot active=1 auth=no", "/api/das active=1 auth=no"}));
}

TEST(FetchDasSnapshot, FallsBackToDasWhenApiDasFails) {
    DasServer server({{"/snapshot", ok(snapshot_body)}, {"/das", ok(state_body)}});
    ASSERT_TRUE(server.up());
    const auto fetched = fetch_das_snapshot(server.base());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
    ASSERT_TRUE(fetched->state.has_value()) << fetched->state.error();
    EXPECT_EQ(fetched->state->rx_channels, 2);
    const auto requests = server.requests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].starts_with("/snapshot "));
    EXPECT_TRUE(requests[1].starts_with("/api/das "));
    EXPECT_TRUE(requests[2].starts_with("/das "));
}

TEST(FetchDasSnapshot, NamesBothStateFailuresAndKeepsTheSnapshot) {
    DasServer server(
        {{"/snapshot", ok(snapshot_body)}, {"/api/das", status(500)}, {"/das", ok("{\"rx_channels\": -1}")}});
    ASSERT_TRUE(server.up());
    const auto fetched = fetch_das_snapshot(server.base());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
    EXPECT_EQ(fetched->inventory.devices.size(), 1u);
    EXPECT_EQ(fetched->events.size(), 2u);
    ASSERT_FALSE(fetched->state.has_value());
    EXPECT_EQ(fetched->state.error(), "/api/das: " + server.url("/api/das") +
                                          ": status code 500; /das fallback: Failed to read JSON: "
                                          "invalid value: integer `-1`, expected u16 at line 1 column 19");
}

TEST(FetchDasSnapshot, FailedSnapshotAsksForNoState) {
    DasServer server({{"/snapshot", status(503)}, {"/api/das", ok(state_body)}});
    ASSERT_TRUE(server.up());
    const auto fetched = fetch_das_snapshot(server.base());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind, FetchErrorKind::status);
    EXPECT_EQ(fetched.error().text, server.url("/snapshot") + ": status code 503");
    server.stop();
    EXPECT_EQ(server.requests(2), std::vector<std::string>{"/snapshot active=1 auth=no"});
}

TEST(FetchDasSnapshot, RefusesBodiesThatAreNotOneSnapshotDocument) {
    struct Case {
        std::string_view name;
        std::string body;
        std::string_view want;
    };
    const std::string valid = R"({"devices": [], "events": []})";
    for (const auto& c : std::initializer_list<Case>{
             {"WithoutEvents", R"({"devices": []})",
              "Failed to read JSON: missing field `events` at line 1 column 15"},
             {"ByteOrderMark", "\xEF\xBB\xBF" + valid,
              "Failed to read JSON: syntax error: byte-order mark before the value at line 1 column 1"},
             {"TrailingText", valid + "\n{}",
              "Failed to read JSON: syntax error while parsing value - unexpected '{'; expected end of input "
              "at line 2 column 1"},
             {"Empty", "",
              "Failed to read JSON: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal at line 1 column 0"},
         }) {
        SCOPED_TRACE(c.name);
        DasServer server({{"/snapshot", ok(c.body)}, {"/api/das", ok(state_body)}});
        ASSERT_TRUE(server.up());
        const auto fetched = fetch_das_snapshot(server.base());
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error().kind, FetchErrorKind::invalid_json);
        EXPECT_EQ(fetched.error().text, c.want);
    }
}

TEST(HttpGet, FollowsRedirectsToAnotherHostOverPlainHttpOnly) {
    DasServer other({{"/snapshot", ok("moved body")}, {"/gone", status(404)}}, "127.0.0.2");
    ASSERT_TRUE(other.up());
    DasServer server({{"/moved", redirect(other.url("/snapshot"))},
                      {"/relative", redirect("/moved", 307)},
                      {"/dead", redirect(other.url("/gone"), 301)},
                      {"/tls", redirect("HTTPS://127.0.0.2:1/snapshot", 308)},
                      {"/loop", redirect("/loop", 303)}});
    ASSERT_TRUE(server.up());

    const auto moved = http_get(server.url("/relative"));
    ASSERT_TRUE(moved.has_value()) << moved.error().text;
    EXPECT_EQ(*moved, "moved body");

    const auto dead = http_get(server.url("/dead"));
    ASSERT_FALSE(dead.has_value());
    EXPECT_EQ(dead.error().text,
              other.url("/gone") + ": status code 404 (redirected from " + server.url("/dead") + ")");

    const auto tls = http_get(server.url("/tls"));
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error().kind, FetchErrorKind::https_unsupported);
    EXPECT_EQ(tls.error().text, "cannot make HTTPS request because no TLS backend is configured");

    HttpLimits two_redirects;
    two_redirects.max_redirects = 2;
    const auto loop = http_get(server.url("/loop"), two_redirects);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().kind, FetchErrorKind::too_many_redirects);
    // /relative and /moved, /dead, /tls, then /loop once and again for each of its two redirects.
    const auto seen = server.requests(7);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_TRUE(seen[6].starts_with("/loop "));
}

TEST(HttpGet, HttpsIsRefusedBeforeAnyConnection) {
    const auto result = http_get("https://127.0.0.1:9/snapshot");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FetchErrorKind::https_unsupported);
    EXPECT_EQ(result.error().text, "cannot make HTTPS request because no TLS backend is configured");
}

TEST(HttpGet, ABodyThatNeverEndsEndsAtTheRequestLimit) {
    DasServer server({{"/endless", {{"mode", "stream"}}}, {"/stalled", {{"mode", "hang"}}}});
    ASSERT_TRUE(server.up());
    for (const auto* path : {"/endless", "/stalled"}) {
        SCOPED_TRACE(path);
        HttpLimits limits;
        limits.request_timeout = 500ms;
        limits.max_body_bytes = std::size_t{1} << 40;
        const auto result = http_get(server.url(path), limits);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, FetchErrorKind::timeout) << result.error().text;
        EXPECT_TRUE(result.error().text.starts_with(server.url(path) + ": ")) << result.error().text;
    }
}

TEST(HttpGet, RefusesAHundredMegabyteBodyLongBeforeItsEnd) {
    constexpr long long hundred_mb = 100'000'000;
    DasServer server({{"/declared", {{"mode", "stream"}, {"bytes", hundred_mb}, {"declare", true}}},
                      {"/undeclared", {{"mode", "stream"}, {"bytes", hundred_mb}}}});
    ASSERT_TRUE(server.up());
    for (const auto* path : {"/declared", "/undeclared"}) {
        SCOPED_TRACE(path);
        const auto result = http_get(server.url(path));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, FetchErrorKind::body_too_large);
        EXPECT_EQ(result.error().text, server.url(path) + ": response body larger than 33554432 bytes");
        // The client hung up once the cap was passed: the server wrote the cap and what the socket
        // buffers took, nowhere near the whole body.
        const auto sent = server.bytes_sent();
        EXPECT_GE(sent, 0);
        EXPECT_LT(sent, 64LL << 20);
    }
}

TEST(HttpGet, CredentialsInTheUrlNeverReachATextButReachTheirOwnHost) {
    DasServer other({{"/gone", status(410)}}, "127.0.0.2");
    ASSERT_TRUE(other.up());
    DasServer server({{"/snapshot", status(500)}, {"/away", redirect(other.url("/gone"))}});
    ASSERT_TRUE(server.up());
    const std::string with_secret =
        "http://admin:s3cret-pw@127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1);
    std::vector<std::string> texts;
    for (const auto& url : {with_secret + "/snapshot", with_secret + "/away",
                            std::string("http://admin:s3cret-pw@127.0.0.1:1/x"),
                            std::string("https://admin:s3cret-pw@127.0.0.1/x")}) {
        const auto result = http_get(url);
        ASSERT_FALSE(result.has_value());
        texts.push_back(result.error().text);
    }
    auto poller = DasPoller::start(with_secret, polling_every(10ms));
    texts.push_back(poller.snapshot().status);
    ASSERT_TRUE(eventually([&] { return poller.snapshot().status.starts_with("DAS unavailable"); }));
    texts.push_back(poller.snapshot().status);
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_EQ(text.find("admin"), std::string::npos);
    }
    EXPECT_EQ(texts[0], "http://***@127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1) +
                            "/snapshot: status code 500");
    // The password goes to the host it was typed for, and not to the one a redirect names.
    const auto seen = server.requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].ends_with("auth=yes"));
    EXPECT_EQ(other.requests(1), std::vector<std::string>{"/gone active=1 auth=no"});
}

// The poller's status line and snapshot after its first poll, for each way a poll can end.
TEST(DasPoller, StatusTellsHowTheLastPollEnded) {
    struct Case {
        std::string_view name;
        std::map<std::string, json> routes;
        std::string_view want;  // "{}" stands for the server's base URL
        bool devices;
        bool state;
    };
    const std::vector<Case> cases = {
        {"AllAnswer",
         {{"/snapshot", ok(snapshot_body)}, {"/api/das", ok(state_body)}},
         "DAS: {}",
         true,
         true},
        {"OnlyFallback", {{"/snapshot", ok(snapshot_body)}, {"/das", ok(state_body)}}, "DAS: {}", true, true},
        {"NoState",
         {{"/snapshot", ok(snapshot_body)}},
         "DAS: {}; state unavailable: /api/das: {}/api/das: status code 404; /das fallback: {}/das: status "
         "code 404",
         true,
         false},
        {"NoSnapshot",
         {{"/snapshot", status(500)}, {"/api/das", ok(state_body)}},
         "DAS unavailable: {}/snapshot: status code 500",
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DasServer server(c.routes);
        ASSERT_TRUE(server.up());
        std::string want(c.want);
        for (auto at = want.find("{}"); at != std::string::npos; at = want.find("{}"))
            want.replace(at, 2, server.base());
        auto poller = DasPoller::start(server.base() + "/", polling_every(10ms));
        // Judged on the whole snapshot: the status before the first poll ends is "DAS: {}" too.
        const auto polled = [&] {
            const auto snapshot = poller.snapshot();
            return snapshot.status == want && snapshot.inventory.devices.size() == (c.devices ? 1u : 0u) &&
                   snapshot.events.size() == (c.devices ? 2u : 0u) && snapshot.state.has_value() == c.state;
        };
        EXPECT_TRUE(eventually(polled)) << poller.snapshot().status;
    }
}

TEST(DasPoller, AFailedPollLeavesNothingOfTheLastOne) {
    DasServer server({{"/snapshot", {{"body", snapshot_body}, {"times", 1}, {"then", status(502)}}},
                      {"/api/das", ok(state_body)}});
    ASSERT_TRUE(server.up());
    auto poller = DasPoller::start(server.base(), polling_every(10ms));
    EXPECT_EQ(poller.snapshot().status, "DAS: " + server.base());
    ASSERT_TRUE(eventually([&] { return poller.snapshot().status.starts_with("DAS unavailable: "); }));
    const auto snapshot = poller.snapshot();
    EXPECT_TRUE(snapshot.events.empty());
    EXPECT_TRUE(snapshot.inventory.devices.empty());
    EXPECT_FALSE(snapshot.state.has_value());
}

TEST(DasPoller, PollsOneRequestAtATimeInOrder) {
    DasServer server({{"/snapshot", {{"body", snapshot_body}, {"delay_ms", 100}}},
                      {"/api/das", {{"status", 404}, {"delay_ms", 50}}},
                      {"/das", {{"body", state_body}, {"delay_ms", 50}}}});
    ASSERT_TRUE(server.up());
    auto poller = DasPoller::start(server.base(), polling_every(1ms));
    const auto seen = server.requests(9);
    ASSERT_EQ(seen.size(), 9u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        const char* path = i % 3 == 0 ? "/snapshot" : i % 3 == 1 ? "/api/das" : "/das";
        EXPECT_EQ(seen[i], std::string(path) + " active=1 auth=no");
    }
}

TEST(DasPoller, ChannelMetadataMergesIntoTheInventoryUntilTheNextPoll) {
    DasServer server({{"/snapshot", {{"body", snapshot_body}, {"times", 1}, {"then", {{"mode", "hang"}}}}},
                      {"/api/das", ok(state_body)}});
    ASSERT_TRUE(server.up());
    auto poller = DasPoller::start(server.base(), polling_every(1ms));
    // The second poll hangs until the server ends, so the first poll's inventory stays.
    ASSERT_EQ(server.requests(3).size(), 3u);
    const auto routing = poller.snapshot().inventory.devices.at("stage.local").services.at(0);
    arc::protocol::ChannelMetadata metadata;
    metadata.tx_count = 4;
    metadata.rx_count = 2;
    poller.upsert_channel_metadata(routing, metadata);
    const auto props = poller.snapshot().inventory.devices.at("stage.local").device.props;
    EXPECT_EQ(props.at("tx_channels"), "4");
    EXPECT_EQ(props.at("rx_channels"), "2");
    server.stop();
    ASSERT_TRUE(eventually([&] { return poller.snapshot().inventory.devices.empty(); }));
}

// Polls of an unchanged server publish one snapshot over and over: after a merge replaced it, the
// next poll brings back that very pointer, which only a poll that kept its last result can do.
TEST(DasPoller, UnchangedBodiesKeepTheLastSnapshotAndAMergeLastsUntilTheNextPoll) {
    DasServer server({{"/snapshot", ok(snapshot_body)}, {"/api/das", ok(state_body)}});
    ASSERT_TRUE(server.up());
    auto poller = DasPoller::start(server.base(), polling_every(1ms));
    ASSERT_TRUE(eventually([&] { return poller.shared_snapshot()->inventory.devices.size() == 1; }));
    const auto polled = poller.shared_snapshot();
    EXPECT_EQ(polled->status, "DAS: " + server.base());
    ASSERT_TRUE(polled->state.has_value());
    EXPECT_EQ(polled->state->tx_channels, 4);

    const auto routing = polled->inventory.devices.at("stage.local").services.at(0);
    arc::protocol::ChannelMetadata metadata;
    metadata.tx_count = 4;
    metadata.rx_count = 2;
    poller.upsert_channel_metadata(routing, metadata);
    EXPECT_FALSE(polled->inventory.devices.at("stage.local").device.props.contains("tx_channels"))
        << "a reader's snapshot never changes under it";
    ASSERT_TRUE(eventually([&] { return poller.shared_snapshot() == polled; }))
        << "a later poll of the same bytes publishes the kept result again";
    EXPECT_EQ(poller.snapshot().inventory, polled->inventory);
}

TEST(DasPoller, DropWhileTheServerHangsReturnsAfterTheRequestLimit) {
    DasServer server({{"/snapshot", {{"mode", "hang"}}}});
    ASSERT_TRUE(server.up());
    PollerOptions options;
    options.limits.request_timeout = 500ms;
    auto poller = std::make_unique<DasPoller>(DasPoller::start(server.base(), options));
    ASSERT_EQ(server.requests(1).size(), 1u);
    auto dropped = std::async(std::launch::async, [&] { poller.reset(); });
    // A hang guard, not a timing check: the bound is the request limit plus one interval.
    ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace bemlo_lib::api::client
