#include "bemlo_lib/api.hpp"

#include "bemlo_lib/discovery/json_form.hpp"

#include <cstddef>
#include <span>
#include <variant>

namespace bemlo_lib::api {

namespace {

using json::Member;
using json::Presence;

// A u16 or null (none): the optional input channel of a mixer output.
class OptionalU16Reader final : public json::Visitor {
public:
    void bind(std::optional<std::uint16_t>& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "u16 or null"; }
    [[nodiscard]] json::Step scalar(json::Scalar&& value) override {
        if (std::holds_alternative<std::nullptr_t>(value)) {
            target_->reset();
            return {};
        }
        const auto number = json::unsigned_in(value, 0xFFFF, "u16");
        if (!number) return std::unexpected(number.error());
        *target_ = static_cast<std::uint16_t>(*number);
        return {};
    }

private:
    std::optional<std::uint16_t>* target_ = nullptr;
};

class MixerInputReader final : public json::RecordReader {
public:
    MixerInputReader() : RecordReader("DasMixerInput") {}
    void bind(DasMixerInput& input) {
        channel_.bind(input.channel);
        name_.bind(input.name);
        gain_db_.bind(input.gain_db);
        mute_.bind(input.mute);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::IntegerReader<std::uint16_t> channel_;
    json::StringReader name_;
    json::IntegerReader<std::int16_t> gain_db_;
    json::BoolReader mute_;
    const Member members_[4] = {
        {"channel", Presence::required, &channel_},
        {"name", Presence::required, &name_},
        {"gain_db", Presence::required, &gain_db_},
        {"mute", Presence::required, &mute_},
    };
};

class MixerOutputReader final : public json::RecordReader {
public:
    MixerOutputReader() : RecordReader("DasMixerOutput") {}
    void bind(DasMixerOutput& output) {
        channel_.bind(output.channel);
        name_.bind(output.name);
        level_db_.bind(output.level_db);
        mute_.bind(output.mute);
        source_.bind(output.source);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::IntegerReader<std::uint16_t> channel_;
    json::StringReader name_;
    json::IntegerReader<std::int16_t> level_db_;
    json::BoolReader mute_;
    OptionalU16Reader source_;
    const Member members_[5] = {
        {"channel", Presence::required, &channel_},
        {"name", Presence::required, &name_},
        {"level_db", Presence::required, &level_db_},
        {"mute", Presence::required, &mute_},
        {"source", Presence::optional, &source_},
    };
};

class EffectReader final : public json::RecordReader {
public:
    EffectReader() : RecordReader("DasEffect") {}
    void bind(DasEffect& effect) {
        name_.bind(effect.name);
        enabled_.bind(effect.enabled);
        amount_.bind(effect.amount);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::StringReader name_;
    json::BoolReader enabled_;
    json::IntegerReader<std::uint8_t> amount_;
    const Member members_[3] = {
        {"name", Presence::required, &name_},
        {"enabled", Presence::required, &enabled_},
        {"amount", Presence::required, &amount_},
    };
};

class MixerStateReader final : public json::RecordReader {
public:
    MixerStateReader() : RecordReader("DasMixerState") {}
    void bind(DasMixerState& mixer) {
        inputs_.bind(mixer.inputs);
        outputs_.bind(mixer.outputs);
        effects_.bind(mixer.effects);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::ListReader<DasMixerInput, MixerInputReader> inputs_;
    json::ListReader<DasMixerOutput, MixerOutputReader> outputs_;
    json::ListReader<DasEffect, EffectReader> effects_;
    const Member members_[3] = {
        {"inputs", Presence::defaulted, &inputs_},
        {"outputs", Presence::defaulted, &outputs_},
        {"effects", Presence::defaulted, &effects_},
    };
};

class ChannelNameReader final : public json::RecordReader {
public:
    ChannelNameReader() : RecordReader("DasChannelNameResponse") {}
    void bind(DasChannelNameResponse& name) {
        channel_.bind(name.channel);
        name_.bind(name.name);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::IntegerReader<std::uint16_t> channel_;
    json::StringReader name_;
    const Member members_[2] = {
        {"channel", Presence::required, &channel_},
        {"name", Presence::required, &name_},
    };
};

class SubscriptionReader final : public json::RecordReader {
public:
    SubscriptionReader() : RecordReader("DasSubscriptionResponse") {}
    void bind(DasSubscriptionResponse& subscription) {
        rx_channel_.bind(subscription.rx_channel);
        tx_channel_name_.bind(subscription.tx_channel_name);
        tx_device_name_.bind(subscription.tx_device_name);
        status_.bind(subscription.status);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::IntegerReader<std::uint16_t> rx_channel_;
    json::StringReader tx_channel_name_, tx_device_name_, status_;
    const Member members_[4] = {
        {"rx_channel", Presence::required, &rx_channel_},
        {"tx_channel_name", Presence::required, &tx_channel_name_},
        {"tx_device_name", Presence::required, &tx_device_name_},
        {"status", Presence::required, &status_},
    };
};

class StateReader final : public json::RecordReader {
public:
    StateReader() : RecordReader("DasStateResponse") {}
    void bind(DasStateResponse& state) {
        rx_channels_.bind(state.rx_channels);
        tx_channels_.bind(state.tx_channels);
        rx_channel_names_.bind(state.rx_channel_names);
        tx_channel_names_.bind(state.tx_channel_names);
        mixer_.bind(state.mixer);
        subscriptions_.bind(state.subscriptions);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::IntegerReader<std::uint16_t> rx_channels_, tx_channels_;
    json::ListReader<DasChannelNameResponse, ChannelNameReader> rx_channel_names_, tx_channel_names_;
    MixerStateReader mixer_;
    json::ListReader<DasSubscriptionResponse, SubscriptionReader> subscriptions_;
    const Member members_[6] = {
        {"rx_channels", Presence::defaulted, &rx_channels_},
        {"tx_channels", Presence::defaulted, &tx_channels_},
        {"rx_channel_names", Presence::defaulted, &rx_channel_names_},
        {"tx_channel_names", Presence::defaulted, &tx_channel_names_},
        {"mixer", Presence::defaulted, &mixer_},
        {"subscriptions", Presence::defaulted, &subscriptions_},
    };
};

class EventReader final : public json::RecordReader {
public:
    EventReader() : RecordReader("ApiEvent") {}
    void bind(ApiEvent& event) {
        timestamp_unix_ms_.bind(event.timestamp_unix_ms);
        kind_.bind(event.kind);
        severity_.bind(event.severity);
        service_type_.bind(event.service_type);
        device_name_.bind(event.device_name);
        text_.bind(event.text);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::IntegerReader<std::uint64_t> timestamp_unix_ms_;
    json::StringReader kind_, severity_, service_type_, text_;
    json::OptionalStringReader device_name_;
    const Member members_[6] = {
        {"timestamp_unix_ms", Presence::required, &timestamp_unix_ms_},
        {"kind", Presence::required, &kind_},
        {"severity", Presence::defaulted, &severity_},
        {"service_type", Presence::required, &service_type_},
        {"device_name", Presence::optional, &device_name_},
        {"text", Presence::required, &text_},
    };
};

class SnapshotReader final : public json::RecordReader {
public:
    SnapshotReader() : RecordReader("SnapshotResponse") {}
    void bind(SnapshotResponse& snapshot) {
        devices_.bind(snapshot.devices);
        events_.bind(snapshot.events);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    discovery::DanteDeviceListReader devices_;
    json::ListReader<ApiEvent, EventReader> events_;
    const Member members_[2] = {
        {"devices", Presence::required, &devices_},
        {"events", Presence::required, &events_},
    };
};

template <class Record, class Reader>
std::expected<Record, json::Error> read_whole(std::string_view text) {
    Record record;
    Reader reader;
    reader.bind(record);
    if (auto read = json::read(text, reader); !read) return std::unexpected(read.error());
    return record;
}

}  // namespace

std::expected<SnapshotResponse, json::Error> read_snapshot_response(std::string_view text) {
    return read_whole<SnapshotResponse, SnapshotReader>(text);
}

std::expected<DasStateResponse, json::Error> read_das_state_response(std::string_view text) {
    return read_whole<DasStateResponse, StateReader>(text);
}

}  // namespace bemlo_lib::api
