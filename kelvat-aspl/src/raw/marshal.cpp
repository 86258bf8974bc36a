/*
 * Serializes a property value into the caller's byte buffer as raw fields laid back to back.
 * write_property_value refuses text values and checks the buffer against value_size. It then
 * visits the variant with Put, which passes each scalar, id, range pair or stream format to
 * Writer. Writer copies these from offset zero and counts the bytes, so the return value is what
 * was actually written.
 */
#include "kelvat_aspl/raw/marshal.hpp"

#include <cstdint>
#include <cstring>

namespace kelvat_aspl::raw::marshal {

namespace {

using namespace property;

// Writes each value at an advancing offset; the caller has checked the whole size first.
class Writer {
public:
    explicit Writer(std::byte* out) : out_(out) {}
    template <class T>
    void put(T value) noexcept {
        // memcpy is used instead of a typed store because the running offset need not be aligned
        // for T, for example a double that follows an odd number of 32-bit words.
        std::memcpy(out_ + written_, &value, sizeof(T));
        written_ += sizeof(T);
    }
    void put(const format::StreamFormat& f) noexcept {
        put(f.sample_rate);
        put(f.format_id);
        put(f.format_flags);
        put(f.bytes_per_packet);
        put(f.frames_per_packet);
        put(f.bytes_per_frame);
        put(f.channels_per_frame);
        put(f.bits_per_channel);
        // Each format ends with a zero 32-bit word after its eight fields, which fills the
        // reserved slot of the CoreAudio stream description.
        put(std::uint32_t{0});
    }
    std::size_t written() const noexcept { return written_; }

private:
    std::byte* out_;
    std::size_t written_ = 0;
};

struct Put {
    Writer& w;
    void operator()(const U32& v) const noexcept { w.put(v.value); }
    void operator()(const ObjectId& v) const noexcept { w.put(v.value); }
    void operator()(const F64& v) const noexcept { w.put(v.value); }
    void operator()(const F32& v) const noexcept { w.put(v.value); }
    void operator()(const Text&) const noexcept {}
    void operator()(const ObjectList& v) const noexcept {
        for (const auto id : v.value) w.put(id);
    }
    void operator()(const Format& v) const noexcept { w.put(v.value); }
    void operator()(const ValueRanges& v) const noexcept {
        for (const auto& r : v.value) {
            w.put(r.minimum);
            w.put(r.maximum);
        }
    }
    void operator()(const RangedFormats& v) const noexcept {
        for (const auto& r : v.value) {
            w.put(r.format);
            w.put(r.minimum_rate);
            w.put(r.maximum_rate);
        }
    }
};

}  // namespace

std::expected<std::size_t, Status> write_property_value(const PropertyValue& value,
                                                        std::span<std::byte> buffer) noexcept {
    // Text is refused before any size check, so the empty Text overload of Put is never reached
    // from here.
    if (std::holds_alternative<Text>(value)) return std::unexpected(Status::unspecified);
    const auto size = value_size(value);
    if (buffer.size() < size) return std::unexpected(Status::bad_property_size);
    // A zero size returns before the Writer is built, so an empty span with a null data pointer is
    // never touched.
    if (size == 0) return 0;
    Writer writer(buffer.data());
    std::visit(Put{writer}, value);
    return writer.written();
}

}  // namespace kelvat_aspl::raw::marshal
