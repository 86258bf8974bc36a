/*
 * Reads and writes lists of DanteDevice as JSON. Reading uses a tree of visitors: the list reader
 * hands each element to a DanteDeviceReader, which feeds DeviceReader, ServiceReader and leaf
 * readers. Each reader must be bound to the object it fills before it receives events. Record
 * readers declare their members with required or optional presence. Writing builds nlohmann
 * ordered_json objects whose member names match what the readers expect. read_dante_devices binds
 * a list reader to a vector and runs json::read over the text.
 */
#include "bemlo_lib/discovery/json_form.hpp"

#include <asio/ip/address.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace bemlo_lib::discovery {

namespace {

using json::Member;
using json::Presence;

// An IP address in text form. Zone suffixes are refused: the records never carry a scope.
class AddressReader final : public json::Visitor {
public:
    // Must be called before scalar, which writes through the pointer.
    void bind(IpAddress& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "IP address"; }
    // Only string scalars are accepted. The empty text, or any character other than hex digits,
    // '.' and ':', is refused before parsing, so "fe80::1%eth0" fails.
    [[nodiscard]] json::Step scalar(json::Scalar&& value) override {
        const auto* text = std::get_if<std::string>(&value);
        if (!text) return std::unexpected(json::invalid_type(json::describe(value), expecting()));
        // The address parser would read a scope after '%' and stop at a NUL; only the characters of a
        // plain IPv4 or IPv6 text may pass.
        const bool plain = !text->empty() && text->find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
        asio::error_code error;
        // make_address reports failure through error instead of throwing.
        const auto address = plain ? asio::ip::make_address(*text, error) : IpAddress();
        if (!plain || error) return std::unexpected(json::invalid_value(json::describe(value), expecting()));
        *target_ = address;
        return {};
    }

private:
    IpAddress* target_ = nullptr;
};

// Each index is cast to and from DanteServiceKind::Tag, so this order must match the Tag order.
constexpr std::array<std::string_view, 7> kind_names = {"Routing",     "Monitoring", "Channel", "SafeMode",
                                                        "UpgradeMode", "Aes67Flow",  "Other"};
constexpr std::size_t other_index = 6;

// Exact, case-sensitive match: "routing" is not a variant name.
std::optional<std::size_t> kind_index(std::string_view name) {
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (kind_names[i] == name) return i;
    }
    return std::nullopt;
}

// The value of a plain variant in the one-member object form: null only.
class UnitReader final : public json::Visitor {
public:
    [[nodiscard]] std::string expecting() const override { return "unit"; }
    // Accepts null only; any other scalar is a type error.
    [[nodiscard]] json::Step scalar(json::Scalar&& value) override {
        if (std::holds_alternative<std::nullptr_t>(value)) return {};
        return std::unexpected(json::invalid_type(json::describe(value), expecting()));
    }
};

// A service kind: a bare variant name, or an object with exactly one member named after the variant
// whose value is null (plain variants) or the service type text (Other).
class ServiceKindReader final : public json::Visitor {
public:
    // Clears any variant left from a previous object.
    void bind(DanteServiceKind& target) {
        target_ = &target;
        index_.reset();
    }
    [[nodiscard]] std::string expecting() const override { return "enum DanteServiceKind"; }

    // A bare name is accepted for the plain variants only. "Other" must come as an object, because
    // it carries text.
    [[nodiscard]] json::Step scalar(json::Scalar&& value) override {
        const auto* name = std::get_if<std::string>(&value);
        if (!name) return std::unexpected(json::invalid_type(json::describe(value), expecting()));
        const auto index = kind_index(*name);
        if (!index) return std::unexpected(json::unknown_variant(*name, kind_names));
        if (*index == other_index) return std::unexpected(json::invalid_type("unit variant", "newtype variant"));
        *target_ = DanteServiceKind(static_cast<DanteServiceKind::Tag>(*index));
        return {};
    }
    [[nodiscard]] json::Step begin_object() override {
        index_.reset();
        return {};
    }
    // A second member fails as a length of 2. A plain variant's value goes to the null-only
    // reader, and Other's value is read as a string into other_text_.
    [[nodiscard]] std::expected<json::Visitor*, json::Fault> member(std::string&& name) override {
        if (index_) return std::unexpected(json::invalid_length(2, "map with a single key"));
        index_ = kind_index(name);
        if (!index_) return std::unexpected(json::unknown_variant(name, kind_names));
        if (*index_ != other_index) return &unit_;
        text_.bind(other_text_);
        return &text_;
    }
    // An object with no member fails as a length of 0.
    [[nodiscard]] json::Step end_object() override {
        if (!index_) return std::unexpected(json::invalid_length(0, "map with a single key"));
        *target_ = *index_ == other_index ? DanteServiceKind::make_other(std::move(other_text_))
                                          : DanteServiceKind(static_cast<DanteServiceKind::Tag>(*index_));
        return {};
    }

private:
    DanteServiceKind* target_ = nullptr;
    std::optional<std::size_t> index_;  // the variant named by the object's member, once met
    std::string other_text_;
    UnitReader unit_;
    json::StringReader text_;
};

// bind points every member reader at a field of the given service and then calls start.
class ServiceReader final : public json::RecordReader {
public:
    ServiceReader() : RecordReader("DanteService") {}
    void bind(DanteService& s) {
        kind_.bind(s.kind);
        service_type_.bind(s.service_type);
        fullname_.bind(s.fullname);
        instance_name_.bind(s.instance_name);
        hostname_.bind(s.hostname);
        port_.bind(s.port);
        addresses_.bind(s.addresses);
        properties_.bind(s.properties);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    ServiceKindReader kind_;
    json::StringReader service_type_, fullname_, instance_name_, hostname_;
    json::IntegerReader<std::uint16_t> port_;
    json::ListReader<IpAddress, AddressReader> addresses_;
    json::StringMapReader<std::map<std::string, std::string>> properties_;
    // All eight members are required, and their names are the keys that to_json_value writes for a
    // service.
    const Member members_[8] = {
        {"kind", Presence::required, &kind_},
        {"service_type", Presence::required, &service_type_},
        {"fullname", Presence::required, &fullname_},
        {"instance_name", Presence::required, &instance_name_},
        {"hostname", Presence::required, &hostname_},
        {"port", Presence::required, &port_},
        {"addresses", Presence::required, &addresses_},
        {"properties", Presence::required, &properties_},
    };
};

class DeviceReader final : public json::RecordReader {
public:
    DeviceReader() : RecordReader("Device") {}
    void bind(Device& d) {
        name_.bind(d.name);
        model_.bind(d.model);
        manufacturer_.bind(d.manufacturer);
        product_version_.bind(d.product_version);
        dante_version_.bind(d.dante_version);
        lock_state_.bind(d.lock_state);
        addresses_.bind(d.addresses);
        link_speeds_.bind(d.link_speeds);
        props_.bind(d.props);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::StringReader name_;
    json::OptionalStringReader model_, manufacturer_, product_version_, dante_version_, lock_state_;
    json::ListReader<IpAddress, AddressReader> addresses_;
    json::ListReader<std::string, json::StringReader> link_speeds_;
    json::StringMapReader<std::unordered_map<std::string, std::string>> props_;
    // The five text fields may be absent; name, addresses, link_speeds and props are required.
    const Member members_[9] = {
        {"name", Presence::required, &name_},
        {"model", Presence::optional, &model_},
        {"manufacturer", Presence::optional, &manufacturer_},
        {"product_version", Presence::optional, &product_version_},
        {"dante_version", Presence::optional, &dante_version_},
        {"lock_state", Presence::optional, &lock_state_},
        {"addresses", Presence::required, &addresses_},
        {"link_speeds", Presence::required, &link_speeds_},
        {"props", Presence::required, &props_},
    };
};

class DanteDeviceReader final : public json::RecordReader {
public:
    DanteDeviceReader() : RecordReader("DanteDevice") {}
    void bind(DanteDevice& d) {
        key_.bind(d.key);
        device_.bind(d.device);
        services_.bind(d.services);
        start();
    }

private:
    [[nodiscard]] std::span<const Member> members() const override { return members_; }
    json::StringReader key_;
    DeviceReader device_;
    json::ListReader<DanteService, ServiceReader> services_;
    // Reads one inventory entry: its key, its device fields and its list of services.
    const Member members_[3] = {
        {"key", Presence::required, &key_},
        {"device", Presence::required, &device_},
        {"services", Presence::required, &services_},
    };
};

}  // namespace

// Keeps the reader types out of the public header. Every public method forwards to this list
// reader.
class DanteDeviceListReader::Impl {
public:
    json::ListReader<DanteDevice, DanteDeviceReader> list;
};

DanteDeviceListReader::DanteDeviceListReader() : impl_(std::make_unique<Impl>()) {}
DanteDeviceListReader::~DanteDeviceListReader() = default;
void DanteDeviceListReader::bind(std::vector<DanteDevice>& target) { impl_->list.bind(target); }
std::string DanteDeviceListReader::expecting() const { return impl_->list.expecting(); }
json::Step DanteDeviceListReader::begin_array() { return impl_->list.begin_array(); }
std::expected<json::Visitor*, json::Fault> DanteDeviceListReader::element() { return impl_->list.element(); }
json::Step DanteDeviceListReader::end_array() { return impl_->list.end_array(); }

namespace {

// Writes each address as the text that AddressReader reads back.
nlohmann::ordered_json address_texts(const std::vector<IpAddress>& addresses) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& address : addresses) out.push_back(address.to_string());
    return out;
}

// An absent text is written as JSON null.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Other is written as {"Other": text} and the rest as a bare name, which are the two forms
// ServiceKindReader accepts.
nlohmann::ordered_json to_json_value(const DanteServiceKind& kind) {
    if (kind.tag() == DanteServiceKind::Tag::other) return {{kind_names[other_index], kind.other_text()}};
    return kind_names[static_cast<std::size_t>(kind.tag())];
}

nlohmann::ordered_json to_json_value(const Device& device) {
    nlohmann::ordered_json out;
    out["name"] = device.name;
    out["model"] = optional_text(device.model);
    out["manufacturer"] = optional_text(device.manufacturer);
    out["product_version"] = optional_text(device.product_version);
    out["dante_version"] = optional_text(device.dante_version);
    out["lock_state"] = optional_text(device.lock_state);
    out["addresses"] = address_texts(device.addresses);
    // Member order follows DeviceReader's member list.
    out["link_speeds"] = device.link_speeds;
    auto& props = out["props"] = nlohmann::ordered_json::object();
    // props is an unordered_map, so these keys come out in hash-map iteration order, not sorted.
    for (const auto& [key, value] : device.props) props[key] = value;
    return out;
}

nlohmann::ordered_json to_json_value(const DanteService& service) {
    nlohmann::ordered_json out;
    out["kind"] = to_json_value(service.kind);
    out["service_type"] = service.service_type;
    out["fullname"] = service.fullname;
    out["instance_name"] = service.instance_name;
    out["hostname"] = service.hostname;
    out["port"] = service.port;
    out["addresses"] = address_texts(service.addresses);
    auto& properties = out["properties"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : service.properties) properties[key] = value;  // a std::map: ascending
    return out;
}

nlohmann::ordered_json to_json_value(const DanteDevice& device) {
    nlohmann::ordered_json out;
    out["key"] = device.key;
    out["device"] = to_json_value(device.device);
    auto& services = out["services"] = nlohmann::ordered_json::array();
    for (const auto& service : device.services) services.push_back(to_json_value(service));
    return out;
}

// On a read error, the devices read so far are discarded and only the error is returned.
std::expected<std::vector<DanteDevice>, json::Error> read_dante_devices(std::string_view text) {
    std::vector<DanteDevice> devices;
    DanteDeviceListReader reader;
    reader.bind(devices);
    if (auto read = json::read(text, reader); !read) return std::unexpected(read.error());
    return devices;
}

}  // namespace bemlo_lib::discovery
