#pragma once
// Property values as the dispatch builds them, before they are written into the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kelvat_aspl/format.hpp"
#include "kelvat_aspl/object.hpp"

namespace kelvat_aspl::property {

struct ValueRange {
    double minimum = 0;
    double maximum = 0;
    bool operator==(const ValueRange&) const = default;
};

struct RangedFormat {
    format::StreamFormat format;
    double minimum_rate = 0;
    double maximum_rate = 0;
    bool operator==(const RangedFormat&) const = default;
};

struct U32 {
    std::uint32_t value;
    bool operator==(const U32&) const = default;
};
struct ObjectId {
    object::AudioObjectId value;
    bool operator==(const ObjectId&) const = default;
};
struct F64 {
    double value;
    bool operator==(const F64&) const = default;
};
struct F32 {
    float value;
    bool operator==(const F32&) const = default;
};
// Delivered to the audio server as a CFString reference, which the caller then owns.
struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
};
struct ObjectList {
    std::vector<object::AudioObjectId> value;
    bool operator==(const ObjectList&) const = default;
};
struct Format {
    format::StreamFormat value;
    bool operator==(const Format&) const = default;
};
struct ValueRanges {
    std::vector<ValueRange> value;
    bool operator==(const ValueRanges&) const = default;
};
struct RangedFormats {
    std::vector<RangedFormat> value;
    bool operator==(const RangedFormats&) const = default;
};

using PropertyValue =
    std::variant<U32, ObjectId, F64, F32, Text, ObjectList, Format, ValueRanges, RangedFormats>;

// Bytes the value takes in the caller's buffer; a Text counts as one CFString reference (8).
std::size_t value_size(const PropertyValue& value) noexcept;

}  // namespace kelvat_aspl::property
