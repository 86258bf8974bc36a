/*
 * Converts a NetworkPreset to indented JSON text and back, and saves it to a file. The writer
 * builds an ordered_json tree whose key order follows the field tables and each map's own
 * iteration, then dumps it. The reader is a tree of visitors: each is bound to the part of the
 * preset it fills, and json::read then drives it. Records made only of texts and flags share one
 * Flat table per type, so the writer and the reader use the same keys for them. When saving, the
 * file mode is chosen by whether any device settings hold an access token.
 */
#include "bemlo_lib/presets.hpp"

#include "bemlo_lib/files.hpp"
#include "bemlo_lib/number.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bemlo_lib::presets {

namespace {

using json::Member;
using json::Presence;
using nlohmann::ordered_json;
using subscriptions::ChannelRef;
using subscriptions::FlowKind;
using subscriptions::SubscriptionStatus;

// ---- Records made only of texts and flags: one table gives the writer and the reader their keys. ----

template <class Record>
struct FlatField {
    // The JSON key, written by flat_json and matched by FlatRecordReader.
    std::string_view name;
    // Handed to the reader's Member for this key; the writer ignores it and writes every field.
    Presence presence = Presence::required;
    std::string Record::*text = nullptr;  // exactly one of `text` and `flag` is set
    bool Record::*flag = nullptr;
};

// Chosen when the member pointer is to a std::string, so the row becomes a text; the bool overload
// below makes a flag, so each row has exactly one pointer set without naming its kind by hand.
template <class Record>
constexpr FlatField<Record> field(std::string_view name, Presence presence, std::string Record::*text) {
    return {name, presence, text, nullptr};
}

template <class Record>
constexpr FlatField<Record> field(std::string_view name, Presence presence, bool Record::*flag) {
    return {name, presence, nullptr, flag};
}

// Short names so each table row fits on one line.
constexpr auto required = Presence::required;
constexpr auto defaulted = Presence::defaulted;

// Per record: the name messages give it and its fields in declaration order.
template <class Record>
struct Flat;

// The array length must equal the number of rows: a shorter list would leave trailing entries with
// an empty name and both pointers null, and flat_json would dereference those as flags. Row order
// is the key order in the written file.
template <>
struct Flat<DeviceSettings> {
    using D = DeviceSettings;
    // The record name handed to RecordReader for its messages.
    static constexpr std::string_view record = "DeviceSettings";
    static constexpr std::array<FlatField<D>, 29> fields = {
        field("device_name", defaulted, &D::device_name),
        field("sample_rate", required, &D::sample_rate),
        field("encoding", required, &D::encoding),
        field("pull", required, &D::pull),
        field("latency", required, &D::latency),
        field("frames_per_packet", required, &D::frames_per_packet),
        field("clock_source", required, &D::clock_source),
        field("preferred_leader", required, &D::preferred_leader),
        field("external_sync", required, &D::external_sync),
        field("redundant_network", required, &D::redundant_network),
        field("switch_mode", defaulted, &D::switch_mode),
        field("primary_ip", required, &D::primary_ip),
        field("secondary_ip", required, &D::secondary_ip),
        field("vlan", required, &D::vlan),
        field("locked", required, &D::locked),
        field("access_mode", defaulted, &D::access_mode),
        field("access_role", defaulted, &D::access_role),
        field("access_token", defaulted, &D::access_token),
        field("identify_requested", required, &D::identify_requested),
        field("reset_requested", required, &D::reset_requested),
        field("reset_scope", defaulted, &D::reset_scope),
        field("reset_confirmation", defaulted, &D::reset_confirmation),
        field("upgrade_mode", required, &D::upgrade_mode),
        field("firmware_package", defaulted, &D::firmware_package),
        field("firmware_action", defaulted, &D::firmware_action),
        field("domain_name", defaulted, &D::domain_name),
        field("domain_manager", defaulted, &D::domain_manager),
        field("domain_policy", defaulted, &D::domain_policy),
        field("domain_action", defaulted, &D::domain_action),
    };
};

// The five fields of a transmit flow, each required on read.
template <>
struct Flat<TxFlowSettings> {
    using T = TxFlowSettings;
    static constexpr std::string_view record = "TxFlowSettings";
    static constexpr std::array<FlatField<T>, 5> fields = {
        field("name", required, &T::name),         field("kind", required, &T::kind),
        field("channels", required, &T::channels), field("sample_rate", required, &T::sample_rate),
        field("bit_depth", required, &T::bit_depth),
    };
};

// As in every table, the type of each member pointer decides whether the row is a text or a flag.
template <>
struct Flat<Aes67FlowSettings> {
    using A = Aes67FlowSettings;
    static constexpr std::string_view record = "Aes67FlowSettings";
    static constexpr std::array<FlatField<A>, 8> fields = {
        field("enabled", required, &A::enabled),
        field("name", required, &A::name),
        field("multicast_address", required, &A::multicast_address),
        field("port", required, &A::port),
        field("channels", required, &A::channels),
        field("sample_rate", required, &A::sample_rate),
        field("encoding", required, &A::encoding),
        field("ttl", required, &A::ttl),
    };
};

// VariantReader casts a found index straight to the enum, so entry i must name the enumerator
// whose value is i: unicast first, then multicast.
const std::array<std::string_view, 2> flow_kind_names = {to_string(FlowKind::unicast),
                                                         to_string(FlowKind::multicast)};
// Only the staged name is listed, so the reader accepts "staged" and rejects any other status name
// as an unknown variant.
const std::array<std::string_view, 1> status_names = {to_string(SubscriptionStatus::staged)};

// ---- Writer ----

template <class Record>
ordered_json flat_json(const Record& record) {
    // ordered_json keeps insertion order, so keys come out in table order, e.g. name, kind,
    // channels, sample_rate, bit_depth for a TxFlowSettings.
    auto out = ordered_json::object();
    for (const auto& f : Flat<Record>::fields) {
        // Each row has exactly one pointer set, so a null text pointer means the row is a flag.
        if (f.text) {
            out[std::string(f.name)] = record.*f.text;
        } else {
            out[std::string(f.name)] = record.*f.flag;
        }
    }
    return out;
}

// Key overloads, chosen inside map_json by the map's key type.
std::string key_text(const std::string& key) { return key; }
// Channel numbers are keys, and JSON keys are strings: the decimal digits, nothing else.
std::string key_text(std::uint16_t key) { return std::to_string(key); }

// Value overloads, chosen inside map_json by the map's value type; flat records go through their
// field table.
ordered_json value_json(const std::string& text) { return text; }
ordered_json value_json(const DeviceSettings& s) { return flat_json(s); }
ordered_json value_json(const TxFlowSettings& s) { return flat_json(s); }
ordered_json value_json(const Aes67FlowSettings& s) { return flat_json(s); }
// Written as the two-element array [x, y], the form PositionReader accepts back.
ordered_json value_json(const NodePosition& p) { return ordered_json::array({p.first, p.second}); }

// Declared ahead because map_json, defined next, calls value_json on ChannelNameSettings values
// and must see this overload where the template is defined; the definition below in turn needs
// map_json.
ordered_json value_json(const ChannelNameSettings& names);

// The map's own order is the file's order, so entries go in as they iterate.
template <class Map>
ordered_json map_json(const Map& map) {
    auto out = ordered_json::object();
    // A std::map iterates in key order, so channel keys 2 and 10 are written "2" then "10", in
    // numeric rather than text order.
    for (const auto& [key, value] : map) out[key_text(key)] = value_json(value);
    return out;
}

// Both sides are always written, matching the reader, which requires rx and tx.
ordered_json value_json(const ChannelNameSettings& names) {
    auto out = ordered_json::object();
    out["rx"] = map_json(names.rx);
    out["tx"] = map_json(names.tx);
    return out;
}

// Mirrors ChannelRefReader: the device as text, the channel as a number.
ordered_json channel_json(const ChannelRef& channel) {
    auto out = ordered_json::object();
    out["device"] = channel.device;
    out["channel"] = channel.channel;
    return out;
}

// Flow and status go out as bare names, the scalar form VariantReader reads; the timestamp stays a
// number.
ordered_json subscription_json(const AudioSubscription& s) {
    auto out = ordered_json::object();
    out["receiver"] = channel_json(s.receiver);
    out["transmitter"] = channel_json(s.transmitter);
    out["flow"] = std::string(to_string(s.flow));
    out["status"] = std::string(to_string(s.status));
    out["updated_unix_ms"] = s.updated_unix_ms;
    return out;
}

// Key order matches the members_ table of NetworkPresetReader. All eleven keys are written,
// including aes67_flows and node_positions, which the reader marks defaulted.
ordered_json preset_json(const NetworkPreset& p) {
    auto out = ordered_json::object();
    out["device_filter"] = p.device_filter;
    out["receiver_filter"] = p.receiver_filter;
    out["transmitter_filter"] = p.transmitter_filter;
    out["primary_interface"] = p.primary_interface;
    out["secondary_interface"] = p.secondary_interface;
    // Subscriptions keep their vector order in the JSON array.
    auto subscriptions = ordered_json::array();
    for (const auto& s : p.subscriptions) subscriptions.push_back(subscription_json(s));
    out["subscriptions"] = std::move(subscriptions);
    out["device_settings"] = map_json(p.device_settings);
    out["tx_flows"] = map_json(p.tx_flows);
    out["aes67_flows"] = map_json(p.aes67_flows);
    out["channel_names"] = map_json(p.channel_names);
    out["node_positions"] = map_json(p.node_positions);
    return out;
}

// ---- Reader ----

// A text-and-flag record through its field table. Binding resets the target to its defaults, so a
// map entry given twice is replaced by the later one, never merged with it.
template <class Record>
class FlatRecordReader final : public json::RecordReader {
    // A reference to the shared table, so every reader of one Record uses the same rows.
    static constexpr auto& fields_ = Flat<Record>::fields;
    static constexpr std::size_t size = fields_.size();

public:
    // Each Member points at this object's own reader slot for its field: the StringReader slot for
    // a text, the BoolReader slot for a flag.
    FlatRecordReader() : RecordReader(Flat<Record>::record) {
        for (std::size_t i = 0; i < size; ++i) {
            json::Visitor* reader = fields_[i].text ? static_cast<json::Visitor*>(&texts_[i]) : &flags_[i];
            members_[i] = {fields_[i].name, fields_[i].presence, reader};
        }
    }
    // Points each field's slot at the matching field of the freshly reset record; the other slot
    // of each pair stays unbound.
    void bind(Record& record) {
        record = Record{};
        for (std::size_t i = 0; i < size; ++i) {
            if (fields_[i].text) {
                texts_[i].bind(record.*fields_[i].text);
            } else {
                flags_[i].bind(record.*fields_[i].flag);
            }
        }
        // As in every record reader's bind in this file, start() comes after all member readers
        // point at the new target.
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    std::array<json::StringReader, size> texts_;  // slot i used when field i is a text
    std::array<json::BoolReader, size> flags_;    // slot i used when field i is a flag
    // Filled once in the constructor; bind changes where the slots write, not this table.
    std::array<Member, size> members_;
};

// The null of a variant written in its one-member object form.
class UnitReader final : public json::Visitor {
public:
    [[nodiscard]] std::string expecting() const override { return "unit"; }
    // Only a JSON null passes, so {"unicast": null} is accepted and {"unicast": 1} fails with a
    // type error.
    [[nodiscard]] json::Step scalar(json::Scalar&& value) override {
        if (std::holds_alternative<std::nullptr_t>(value)) return {};
        return std::unexpected(json::invalid_type(json::describe(value), expecting()));
    }
};

// A plain enum: its exact name, or an object holding that name alone with the value null. The enum's
// values are the indices of `names`.
template <class Enum>
class VariantReader final : public json::Visitor {
public:
    // names is kept as a span, so the array it views must outlive the reader; the name tables
    // above are at namespace scope.
    VariantReader(std::string_view type, std::span<const std::string_view> names)
        : type_(type), names_(names) {}
    // Keeps the pointer only; scalar and end_object write through it, so bind must come before
    // reading.
    void bind(Enum& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return fmt::format("enum {}", type_); }

    // The bare form: a string naming one variant, e.g. "multicast" for FlowKind finds index 1 and
    // sets that enum value.
    [[nodiscard]] json::Step scalar(json::Scalar&& value) override {
        const auto* name = std::get_if<std::string>(&value);
        if (!name) return std::unexpected(json::invalid_type(json::describe(value), expecting()));
        const auto index = find(*name);
        if (!index) return std::unexpected(json::unknown_variant(*name, names_));
        *target_ = static_cast<Enum>(*index);
        return {};
    }
    // Clears any name left from an earlier object, so each object form is judged only on its own
    // keys.
    [[nodiscard]] json::Step begin_object() override {
        chosen_.reset();
        return {};
    }
    // A second key fails at once: {"unicast": null, "multicast": null} is rejected at "multicast"
    // with length 2. The value under the single key goes to UnitReader.
    [[nodiscard]] std::expected<json::Visitor*, json::Fault> member(std::string&& name) override {
        if (chosen_) return std::unexpected(json::invalid_length(2, "map with a single key"));
        chosen_ = find(name);
        if (!chosen_) return std::unexpected(json::unknown_variant(name, names_));
        return &unit_;
    }
    // An empty object {} names no variant and fails with length 0. The target is written only
    // here, after the single key's null has been read.
    [[nodiscard]] json::Step end_object() override {
        if (!chosen_) return std::unexpected(json::invalid_length(0, "map with a single key"));
        *target_ = static_cast<Enum>(*chosen_);
        return {};
    }

private:
    // Linear search; the index of the match is the enum value.
    [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const {
        const auto at = std::ranges::find(names_, name);
        if (at == names_.end()) return std::nullopt;
        return static_cast<std::size_t>(at - names_.begin());
    }

    std::string_view type_;
    std::span<const std::string_view> names_;
    Enum* target_ = nullptr;
    std::optional<std::size_t> chosen_;  // the variant the object form named, once met
    UnitReader unit_;
};

// One end of a subscription; both keys are required.
class ChannelRefReader final : public json::RecordReader {
public:
    ChannelRefReader() : RecordReader("ChannelRef") {}
    void bind(ChannelRef& c) {
        c = {};
        device_.bind(c.device);
        channel_.bind(c.channel);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::StringReader device_;
    json::IntegerReader<std::uint16_t> channel_;
    // Pointers into this object's own readers, as in FlatRecordReader's table.
    const Member members_[2] = {{"device", required, &device_}, {"channel", required, &channel_}};
};

class SubscriptionReader final : public json::RecordReader {
public:
    SubscriptionReader() : RecordReader("AudioSubscription") {}
    // Resets the whole subscription before binding, so the nested ChannelRef readers and the enum
    // readers write into fresh fields.
    void bind(AudioSubscription& s) {
        s = {};
        receiver_.bind(s.receiver);
        transmitter_.bind(s.transmitter);
        flow_.bind(s.flow);
        status_.bind(s.status);
        updated_.bind(s.updated_unix_ms);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    ChannelRefReader receiver_, transmitter_;
    VariantReader<FlowKind> flow_{"FlowKind", flow_kind_names};
    // Reads with status_names, so only the staged status is accepted.
    VariantReader<SubscriptionStatus> status_{"SubscriptionStatus", status_names};
    json::IntegerReader<std::uint64_t> updated_;
    const Member members_[5] = {
        {"receiver", required, &receiver_}, {"transmitter", required, &transmitter_},
        {"flow", required, &flow_},         {"status", required, &status_},
        {"updated_unix_ms", required, &updated_},
    };
};

// A channel-number key is one JSON integer written inside the quotes and nothing else: "7", never
// "07", "+7", "7.0" or " 7".
std::expected<std::uint16_t, json::Fault> channel_key(const std::string& key) {
    // Stricter than a number elsewhere: JSON writes an integer with no "+" and no leading zero.
    const bool as_json_writes = !key.starts_with('+') && !(key.size() > 1 && key[0] == '0');
    // The value itself comes from number::parse_unsigned with a 16-bit result. The check above
    // rules out only the forms JSON never writes, e.g. "07" and "+7"; "0" alone passes because its
    // size is 1.
    const auto channel = number::parse_unsigned<std::uint16_t>(key);
    // Both failures give the same message, which names the key as it was given.
    if (!as_json_writes || !channel) {
        return std::unexpected(
            json::invalid_value(json::describe(json::Scalar(key)), "a channel number from 0 to 65535"));
    }
    return *channel;
}

// Staged channel names by number. A number given twice keeps its later name.
class ChannelMapReader final : public json::Visitor {
public:
    // Keeps the pointer only; bind must come before reading.
    void bind(std::map<std::uint16_t, std::string>& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "a map"; }
    [[nodiscard]] json::Step begin_object() override {
        // Empties the target, so it holds exactly the keys of this object.
        target_->clear();
        return {};
    }
    // Each key is checked before its value is read, so a bad key such as "07" stops the read
    // there.
    [[nodiscard]] std::expected<json::Visitor*, json::Fault> member(std::string&& key) override {
        const auto channel = channel_key(key);
        if (!channel) return std::unexpected(channel.error());
        // operator[] creates the entry or reuses an existing one, and the value reader then
        // overwrites it, so a repeated number ends with its later name.
        value_.bind((*target_)[*channel]);
        return &value_;
    }

private:
    std::map<std::uint16_t, std::string>* target_ = nullptr;
    json::StringReader value_;
};

// The rx and tx maps of one channel-names entry; both must appear.
class ChannelNamesReader final : public json::RecordReader {
public:
    ChannelNamesReader() : RecordReader("ChannelNameSettings") {}
    void bind(ChannelNameSettings& names) {
        names = {};
        rx_.bind(names.rx);
        tx_.bind(names.tx);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    ChannelMapReader rx_, tx_;
    const Member members_[2] = {{"rx", required, &rx_}, {"tx", required, &tx_}};
};

// A node position: an array of exactly two signed 64-bit integers, x first.
class PositionReader final : public json::Visitor {
public:
    // Resets the pair to zero and points x_ and y_ at its two halves.
    void bind(NodePosition& target) {
        target = {};
        x_.bind(target.first);
        y_.bind(target.second);
    }
    [[nodiscard]] std::string expecting() const override { return "an array of two integers"; }
    // The element count restarts with each array, not at bind.
    [[nodiscard]] json::Step begin_array() override {
        count_ = 0;
        return {};
    }
    [[nodiscard]] std::expected<json::Visitor*, json::Fault> element() override {
        // count_ is advanced before the check, so a third element, as in [1, 2, 3], reports length
        // 3.
        switch (count_++) {
        case 0: return &x_;
        case 1: return &y_;
        default: return std::unexpected(json::invalid_length(count_, expecting()));
        }
    }
    // A short array such as [5] ends with count_ at 1 and fails here; only exactly two elements
    // pass.
    [[nodiscard]] json::Step end_array() override {
        if (count_ != 2) return std::unexpected(json::invalid_length(count_, expecting()));
        return {};
    }

private:
    json::IntegerReader<std::int64_t> x_, y_;
    std::size_t count_ = 0;
};

// A map keyed by text whose values ValueReader reads; ValueReader::bind resets the entry, so a key
// given twice keeps only its later value.
template <class Value, class ValueReader>
class TextMapReader final : public json::Visitor {
public:
    // Keeps the pointer only; ValueReader is bound to an entry per key in member.
    void bind(std::map<std::string, Value>& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "a map"; }
    // Clears the target, so the map holds only the keys of this object.
    [[nodiscard]] json::Step begin_object() override {
        target_->clear();
        return {};
    }
    [[nodiscard]] std::expected<json::Visitor*, json::Fault> member(std::string&& key) override {
        // The key is moved into the map, and the returned reader fills that entry's value.
        value_.bind((*target_)[std::move(key)]);
        return &value_;
    }

private:
    std::map<std::string, Value>* target_ = nullptr;
    ValueReader value_;
};

class NetworkPresetReader final : public json::RecordReader {
public:
    NetworkPresetReader() : RecordReader("NetworkPreset") {}
    // Resets the whole preset and binds each member reader to its field; reading can start only
    // after this.
    void bind(NetworkPreset& p) {
        p = {};
        device_filter_.bind(p.device_filter);
        receiver_filter_.bind(p.receiver_filter);
        transmitter_filter_.bind(p.transmitter_filter);
        primary_interface_.bind(p.primary_interface);
        secondary_interface_.bind(p.secondary_interface);
        subscriptions_.bind(p.subscriptions);
        device_settings_.bind(p.device_settings);
        tx_flows_.bind(p.tx_flows);
        aes67_flows_.bind(p.aes67_flows);
        channel_names_.bind(p.channel_names);
        node_positions_.bind(p.node_positions);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::StringReader device_filter_, receiver_filter_, transmitter_filter_;
    json::StringReader primary_interface_, secondary_interface_;
    // A JSON array, each element read by a SubscriptionReader.
    json::ListReader<AudioSubscription, SubscriptionReader> subscriptions_;
    TextMapReader<DeviceSettings, FlatRecordReader<DeviceSettings>> device_settings_;
    TextMapReader<TxFlowSettings, FlatRecordReader<TxFlowSettings>> tx_flows_;
    TextMapReader<Aes67FlowSettings, FlatRecordReader<Aes67FlowSettings>> aes67_flows_;
    TextMapReader<ChannelNameSettings, ChannelNamesReader> channel_names_;
    TextMapReader<NodePosition, PositionReader> node_positions_;
    // Same key order as preset_json; aes67_flows and node_positions are the only defaulted keys,
    // and the rest are required.
    const Member members_[11] = {
        {"device_filter", required, &device_filter_},
        {"receiver_filter", required, &receiver_filter_},
        {"transmitter_filter", required, &transmitter_filter_},
        {"primary_interface", required, &primary_interface_},
        {"secondary_interface", required, &secondary_interface_},
        {"subscriptions", required, &subscriptions_},
        {"device_settings", required, &device_settings_},
        {"tx_flows", required, &tx_flows_},
        {"aes67_flows", defaulted, &aes67_flows_},
        {"channel_names", required, &channel_names_},
        {"node_positions", defaulted, &node_positions_},
    };
};

// ---- File ----

bool holds_access_token(const NetworkPreset& preset) {
    // True when any device settings entry has a non-empty access token; this decides the file mode
    // on save.
    return std::ranges::any_of(preset.device_settings,
                               [](const auto& entry) { return !entry.second.access_token.empty(); });
}

// The shared text for the three defaults below.
std::string none_text() { return "None"; }

}  // namespace

std::string default_switch_mode() { return "Switched"; }
std::string default_access_mode() { return "Open"; }

std::string default_reset_scope() { return none_text(); }
std::string default_firmware_action() { return none_text(); }
std::string default_domain_action() { return none_text(); }

// The final return covers a value outside the enumerators, which the switch does not match.
std::string_view to_string(WriteError error) {
    switch (error) {
    case WriteError::invalid_utf8: return "a text of the preset is not valid UTF-8";
    }
    return "unknown write error";
}

std::expected<std::string, WriteError> write_network_preset_json(const NetworkPreset& preset) {
    try {
        return preset_json(preset).dump(2, ' ', false);
    } catch (const nlohmann::json::exception&) {
        // dump refuses a string that is not UTF-8; the texts come from files and devices.
        return std::unexpected(WriteError::invalid_utf8);
    }
}

// Binds the reader to a default preset and lets json::read drive it; on failure the error is
// returned and the partly filled preset is discarded.
std::expected<NetworkPreset, json::Error> read_network_preset_json(std::string_view text) {
    NetworkPreset preset;
    NetworkPresetReader reader;
    reader.bind(preset);
    if (auto read = json::read(text, reader); !read) return std::unexpected(read.error());
    return preset;
}

std::expected<void, io::Error> save_network_preset_file(const std::filesystem::path& path,
                                                        const NetworkPreset& preset) {
    // Serialization comes first, so a preset that cannot be written leaves the file untouched. The
    // write error's text becomes the cause of an invalid_data io::Error.
    const auto bytes = write_network_preset_json(preset);
    if (!bytes) {
        const auto cause = std::string(to_string(bytes.error()));
        return std::unexpected(io::Error::make(io::ErrorKind::invalid_data, cause));
    }
    // The mode is given at creation: a token must never sit in a file others can read, even briefly.
    return files::replace_file(path, *bytes, holds_access_token(preset) ? 0600 : 0666);
}

}  // namespace bemlo_lib::presets
