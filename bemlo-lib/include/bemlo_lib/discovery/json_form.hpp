#pragma once
// The JSON form of the discovery records, as a DAS endpoint's snapshot carries the device list and as
// the console's discovery snapshot export writes it: objects with the records' field names (or
// arrays of their values in field order), service kinds as "Routing" ... "Aes67Flow" or
// {"Other": "<service type>"}, addresses as text. Reading is strict (json.hpp).

#include "bemlo_lib/discovery/records.hpp"
#include "bemlo_lib/json.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::discovery {

// Reads `text`, one JSON array of DanteDevice records, into the list in array order. Addresses keep
// the order and repetitions they are given in. The first refused value fails the whole list.
[[nodiscard]] std::expected<std::vector<DanteDevice>, json::Error> read_dante_devices(std::string_view text);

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
