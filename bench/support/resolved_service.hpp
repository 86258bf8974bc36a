#pragma once
// A service as discovery records it once resolved (port 4440), for the benchmarks that build a large
// network out of services the way discovery does.

#include "bemlo_lib/discovery/records.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bemlo_bench {

// `instance` of `type` on `host`, with its TXT properties and addresses.
inline bemlo_lib::discovery::DanteService resolved_service(
    std::string_view type, const std::string& instance, const std::string& host,
    std::map<std::string, std::string> txt, std::vector<bemlo_lib::discovery::IpAddress> addresses = {}) {
    bemlo_lib::discovery::DanteService s;
    s.service_type = std::string(type);
    s.kind = bemlo_lib::discovery::DanteServiceKind::from_service_type(type);
    s.instance_name = instance;
    s.fullname = instance + "." + s.service_type;
    s.hostname = host;
    s.port = 4440;
    s.addresses = std::move(addresses);
    s.properties = std::move(txt);
    return s;
}

}  // namespace bemlo_bench
