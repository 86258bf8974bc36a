/*
 * Gives the number of bytes each property value takes when written out for the audio server, by
 * visiting the value's alternative.
 */
#include "kelvat_aspl/property.hpp"

#include "bemlo_platform/cf_string.h"

namespace kelvat_aspl::property {

namespace {

struct SizeOf {
    std::size_t operator()(const U32&) const noexcept { return 4; }
    std::size_t operator()(const ObjectId&) const noexcept { return 4; }
    std::size_t operator()(const F64&) const noexcept { return 8; }
    std::size_t operator()(const F32&) const noexcept { return 4; }
    // Text is handed out as a string reference, so it takes the size of one reference, whatever
    // its length.
    std::size_t operator()(const Text&) const noexcept { return sizeof(CFStringRef); }
    std::size_t operator()(const ObjectList& v) const noexcept { return 4 * v.value.size(); }
    // One stream description takes 40 bytes. Value ranges take 16 bytes per range (two doubles),
    // ranged formats take 56 each (a description plus its range), and empty lists take 0.
    std::size_t operator()(const Format&) const noexcept { return 40; }
    std::size_t operator()(const ValueRanges& v) const noexcept { return 16 * v.value.size(); }
    std::size_t operator()(const RangedFormats& v) const noexcept { return 56 * v.value.size(); }
};

}  // namespace

std::size_t value_size(const PropertyValue& value) noexcept { return std::visit(SizeOf{}, value); }

}  // namespace kelvat_aspl::property
