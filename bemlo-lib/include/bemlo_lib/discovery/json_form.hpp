#pragma once
// The JSON form of the discovery records, as a DAS endpoint's snapshot carries the device list and as
// the console's discovery snapshot export writes it: objects with the records' field names (or
// arrays of their values in field order), service kinds as "Routing" ... "Aes67Flow" or
// {"Other": "<service type>"}, addresses as text. Reading is strict (json.hpp).

#include "bemlo_lib/discovery/records.hpp"
#include "bemlo_lib/json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::discovery {

// Reads `text`, one JSON array of DanteDevice records, into the list in array order. Addresses keep
// the order and repetitions they are given in. The first refused value fails the whole list.
[[nodiscard]] std::expected<std::vector<DanteDevice>, json::Error> read_dante_devices(std::string_view text);

// The object form a writer gives (the discovery snapshot export, test fixtures): members in record
// order, the six plain kinds as bare strings and `other` as {"Other": "<type>"}, absent optional texts
// as null, addresses as text, TXT properties in ascending key order and device props in the order of
// their map. read_dante_devices reads back whatever these write. Serialising the value fails only on a
// text that is not UTF-8, which discovery never stores.
[[nodiscard]] nlohmann::ordered_json to_json_value(const DanteServiceKind& kind);
[[nodiscard]] nlohmann::ordered_json to_json_value(const Device& device);
[[nodiscard]] nlohmann::ordered_json to_json_value(const DanteService& service);
[[nodiscard]] nlohmann::ordered_json to_json_value(const DanteDevice& device);

// The visitor behind read_dante_devices, for readers of documents that hold such a list as one of
// their members (the DAS snapshot). Bind it to the list before the value.
class DanteDeviceListReader final : public json::Visitor {
public:
    DanteDeviceListReader();
    ~DanteDeviceListReader() override;
    void bind(std::vector<DanteDevice>& target);

    [[nodiscard]] std::string expecting() const override;
    [[nodiscard]] json::Step begin_array() override;
    [[nodiscard]] std::expected<json::Visitor*, json::Fault> element() override;
    [[nodiscard]] json::Step end_array() override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bemlo_lib::discovery
