#include "bemlo_lib/audio/shm.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace bemlo_lib::audio::shm {

namespace {

static_assert(sizeof(std::size_t) == 8, "arena offsets are computed in 64 bits and used as size_t");

using Counter = std::atomic_ref<std::uint64_t>;

// The read-only views load counters of a const header; atomic_ref<const T> only arrives in C++26, and a
// load never writes, so dropping const here touches nothing.
Counter counter(const std::uint64_t& field) noexcept { return Counter(const_cast<std::uint64_t&>(field)); }

io::Error invalid_input(const char* message) {
    return io::Error::make(io::ErrorKind::invalid_input, message);
}

// Frames waiting between the two counters; a reader that got ahead (which a consistent ring never shows,
// but a hostile or re-initialised one can) counts as empty rather than as a huge wrapped number.
std::uint64_t frames_between(std::uint64_t write, std::uint64_t read) noexcept {
    return write >= read ? write - read : 0;
}

// The ring slot of a frame position. The product's rings hold a power of two of frames, where a mask
// replaces the 64-bit division that would otherwise cost more than the rest of a small push.
std::size_t slot_of(std::uint64_t position, std::size_t capacity) noexcept {
    if ((capacity & (capacity - 1)) == 0) return static_cast<std::size_t>(position & (capacity - 1));
    return static_cast<std::size_t>(position % capacity);
}

// Whole frames in `samples` samples, channels at least 1. The product's rings are stereo, where a shift
// replaces a 64-bit division that costs as much as the rest of a small push or pop.
std::size_t whole_frames(std::size_t samples, std::size_t channels) noexcept {
    if ((channels & (channels - 1)) == 0) return samples >> std::countr_zero(channels);
    return samples / channels;
}

// Real-time: `frames` frames from `source` into the ring from frame `position` on, in at most two
// contiguous pieces.
void copy_into_ring(std::span<float> ring, std::size_t capacity, std::size_t channels, std::uint64_t position,
                    const float* source, std::size_t frames) noexcept {
    const std::size_t start = slot_of(position, capacity);
    const std::size_t first = std::min(frames, capacity - start);
    std::memcpy(ring.data() + start * channels, source, first * channels * sizeof(float));
    if (first < frames)
        std::memcpy(ring.data(), source + first * channels, (frames - first) * channels * sizeof(float));
}

// Real-time: out = in x gain, cloned per instruction set so the loop runs on the widest registers the
// processor has; the products are the same in every clone (one rounding each, no fused operations).
[[gnu::target_clones("avx512f", "avx2", "default")]] void scale(const float* __restrict in, float gain,
                                                             float* __restrict out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * gain;
}

// Real-time: copy_into_ring with every sample multiplied by `gain` on its way, in the same two pieces.
void scale_into_ring(std::span<float> ring, std::size_t capacity, std::size_t channels,
                     std::uint64_t position, const float* source, std::size_t frames, float gain) noexcept {
    const std::size_t start = slot_of(position, capacity);
    const std::size_t first = std::min(frames, capacity - start);
    scale(source, gain, ring.data() + start * channels, first * channels);
    if (first < frames) scale(source + first * channels, gain, ring.data(), (frames - first) * channels);
}

// Real-time: frames of `from` channels into a ring of `to` channels, the first min(from, to) channels
// kept and any further ring channels silent.
void copy_adapted_into_ring(std::span<float> ring, std::size_t capacity, std::size_t to,
                            std::uint64_t position, const float* source, std::size_t from,
                            std::size_t frames) noexcept {
    const std::size_t kept = std::min(from, to);
    for (std::size_t f = 0; f < frames; ++f) {
        float* frame = ring.data() + slot_of(position + f, capacity) * to;
        std::copy_n(source + f * from, kept, frame);
        std::fill(frame + kept, frame + to, 0.0f);
    }
}

// Real-time: the mirror of copy_into_ring. Copying the contiguous pieces at once gives the same frames
// as a frame-by-frame copy, with fewer calls.
void copy_from_ring(std::span<const float> ring, std::size_t capacity, std::size_t channels,
                    std::uint64_t position, float* destination, std::size_t frames) noexcept {
    const std::size_t start = slot_of(position, capacity);
    const std::size_t first = std::min(frames, capacity - start);
    std::memcpy(destination, ring.data() + start * channels, first * channels * sizeof(float));
    if (first < frames)
        std::memcpy(destination + first * channels, ring.data(), (frames - first) * channels * sizeof(float));
}

// Release, after the write counter: whoever sees the new sequence also sees the frames and the counter.
// Each ring has one writer, so a load and a store replace the locked read-modify-write.
void bump_push_sequence(RingHeader& header) noexcept {
    const std::uint64_t sequence = Counter(header.push_sequence).load(std::memory_order_relaxed);
    Counter(header.push_sequence).store(sequence + 1, std::memory_order_release);
}

std::expected<std::uint64_t, io::Error> checked_size(const ShmLayout& layout) {
    const auto size = layout.size_bytes();
    // mmap, ftruncate and calloc all take signed sizes at heart; beyond that nothing can hold the arena.
    if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(invalid_input("shm layout too large"));
    return *size;
}

// shm_open with O_CREAT, but telling whether this call created the object: only a creator may set its
// mode, and a mode narrowed on purpose by an administrator must stay as it is.
std::expected<std::pair<int, bool>, io::Error> open_object(const std::string& name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) return std::pair{fd, true};
        if (errno != EEXIST) return std::unexpected(io::Error::from_errno(errno));
        fd = ::shm_open(name.c_str(), O_RDWR, 0666);
        if (fd >= 0) return std::pair{fd, false};
        // Removed between the two calls: create it after all.
        if (errno != ENOENT) return std::unexpected(io::Error::from_errno(errno));
    }
    return std::unexpected(io::Error::from_errno(ENOENT));
}

std::expected<std::uint64_t, io::Error> object_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io::Error::from_errno(errno));
    return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
}

// Grows the object to `size` bytes unless it already has them; never shrinks it.
std::expected<void, io::Error> grow_object(int fd, const std::string& name, std::uint64_t size) {
    const auto current = object_size(fd);
    if (!current) return std::unexpected(current.error());
    if (*current >= size) return {};
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
    const int truncate_errno = errno;
    // Another process may have sized it between our fstat and ftruncate (an object can be sized only
    // once on some systems): that is success.
    const auto again = object_size(fd);
    if (again && *again >= size) return {};
    io::Error cause = io::Error::from_errno(truncate_errno);
    std::string message = "shm arena " + name + " cannot be sized to " + std::to_string(size) +
                          " bytes (stale arena from an older layout?): " + cause.to_string();
    return std::unexpected(io::Error{cause.kind, std::move(message), truncate_errno});
}

bool has_current_header(std::span<const std::byte> memory) {
    if (memory.size() < 32) return false;
    std::uint64_t magic = 0;
    std::uint32_t version = 0;
    std::memcpy(&magic, memory.data() + offsetof(ArenaHeader, magic), sizeof magic);
    std::memcpy(&version, memory.data() + offsetof(ArenaHeader, version), sizeof version);
    return magic == arena_magic && version == arena_version;
}

template <class T>
void store_plain(std::span<std::byte> memory, std::size_t offset, T value) {
    std::memcpy(memory.data() + offset, &value, sizeof value);
}

}  // namespace

std::optional<std::uint64_t> ShmLayout::size_bytes() const {
    // ring_samples fits in 64 bits (two u32 factors); the rest can overflow with absurd geometries.
    std::uint64_t block = 0;
    std::uint64_t devices_bytes = 0;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(ring_samples(), std::uint64_t{8}, &block)) return std::nullopt;
    if (__builtin_add_overflow(block, 2 * ring_header_bytes, &block)) return std::nullopt;
    if (__builtin_mul_overflow(block, std::uint64_t{devices}, &devices_bytes)) return std::nullopt;
    if (__builtin_add_overflow(devices_bytes, arena_header_bytes, &total)) return std::nullopt;
    return total;
}

TimingAnchor timing_anchor_for_cycle(double sample_time, std::uint64_t host_time) noexcept {
    constexpr double u64_limit = 18446744073709551616.0;  // 2^64: a cast at or beyond it is undefined
    std::uint64_t frame = 0;
    if (sample_time >= u64_limit)
        frame = std::numeric_limits<std::uint64_t>::max();
    else if (sample_time > 0.0)  // false for NaN too
        frame = static_cast<std::uint64_t>(sample_time);
    return TimingAnchor{0, frame, sample_time, host_time};
}

RingCounters load_counters(const RingHeader& header) noexcept {
    return RingCounters{
        counter(header.write).load(std::memory_order_acquire),
        counter(header.read).load(std::memory_order_acquire),
        counter(header.push_sequence).load(std::memory_order_acquire),
        counter(header.overrun).load(std::memory_order_acquire),
        counter(header.underrun).load(std::memory_order_acquire),
    };
}

namespace {

// Real-time: the body of ring_push, with `copy(position, n)` putting n frames into the ring.
template <class Copy>
std::size_t push_frames(RingHeader& header, std::size_t capacity, std::size_t frames, Copy copy) noexcept {
    // Relaxed: this thread is the only writer of `write`. Acquire on `read`: the consumer stored it with
    // release after copying frames out, so the slots it freed are no longer being read when we fill them.
    const std::uint64_t write = Counter(header.write).load(std::memory_order_relaxed);
    const std::uint64_t read = Counter(header.read).load(std::memory_order_acquire);
    const std::uint64_t used = frames_between(write, read);
    const std::size_t free = capacity - static_cast<std::size_t>(std::min<std::uint64_t>(capacity, used));
    const std::size_t n = std::min(free, frames);
    if (free < frames) {
        // Relaxed: a statistic only; nobody orders other memory by it.
        Counter(header.overrun).fetch_add(frames - n, std::memory_order_relaxed);
        if (n == 0) return 0;
    }
    copy(write, n);
    // Release: the samples above become visible before a consumer's acquire load can see the new count.
    Counter(header.write).store(write + n, std::memory_order_release);
    bump_push_sequence(header);
    return n;
}

// Real-time: the body of ring_push_overwrite, with `copy(position, capacity, newest, n)` putting the
// newest n frames of the source into the ring from frame `position` on.
template <class Copy>
std::size_t overwrite_frames(RingHeader& header, std::span<float> ring, std::size_t frames,
                             std::size_t channels, std::span<const float> source, Copy copy) noexcept {
    if (channels == 0 || ring.size() < channels) return 0;
    frames = std::min(frames, whole_frames(source.size(), channels));
    if (frames == 0) return 0;
    const std::size_t capacity = whole_frames(ring.size(), channels);
    std::size_t skipped = 0;
    if (frames > capacity) {
        skipped = frames - capacity;
        Counter(header.overrun).fetch_add(skipped, std::memory_order_relaxed);  // a statistic only
    }
    const std::size_t n = frames - skipped;
    // Relaxed: this thread is the only writer. `read` is never consulted: cursor readers that fall a ring
    // behind lose the oldest frames, and the writer never waits for them.
    const std::uint64_t write = Counter(header.write).load(std::memory_order_relaxed);
    copy(write, capacity, source.data() + skipped * channels, n);
    // Release: publishes the samples to readers that load write with acquire.
    Counter(header.write).store(write + n, std::memory_order_release);
    bump_push_sequence(header);
    return n;
}

}  // namespace

std::size_t ring_push(RingHeader& header, std::span<float> ring, std::size_t frames, std::size_t channels,
                      std::span<const float> source) noexcept {
    if (channels == 0 || ring.size() < channels) return 0;
    frames = std::min(frames, whole_frames(source.size(), channels));
    if (frames == 0) return 0;
    const std::size_t capacity = whole_frames(ring.size(), channels);
    return push_frames(header, capacity, frames, [&](std::uint64_t position, std::size_t n) {
        copy_into_ring(ring, capacity, channels, position, source.data(), n);
    });
}

std::size_t ring_push_overwrite(RingHeader& header, std::span<float> ring, std::size_t frames,
                                std::size_t channels, std::span<const float> source) noexcept {
    return overwrite_frames(header, ring, frames, channels, source,
                            [&](std::uint64_t position, std::size_t capacity, const float* newest,
                                std::size_t n) {
                                copy_into_ring(ring, capacity, channels, position, newest, n);
                            });
}

std::size_t ring_pop(RingHeader& header, std::span<const float> ring, std::size_t channels,
                     std::span<float> destination, std::size_t max_frames) noexcept {
    if (channels == 0 || ring.size() < channels || max_frames == 0 || destination.size() < channels) return 0;
    const std::size_t wanted = std::min(whole_frames(destination.size(), channels), max_frames);
    const std::size_t capacity = whole_frames(ring.size(), channels);
    // Acquire on write: pairs with the writer's release, so the samples up to it are visible here.
    // Relaxed on read: this thread is the ring's only consumer.
    const std::uint64_t write = Counter(header.write).load(std::memory_order_acquire);
    const std::uint64_t read = Counter(header.read).load(std::memory_order_relaxed);
    const std::size_t available =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, frames_between(write, read)));
    const std::size_t n = std::min(available, wanted);
    if (n < wanted) Counter(header.underrun).fetch_add(wanted - n, std::memory_order_relaxed);  // statistic
    if (n == 0) return 0;
    copy_from_ring(ring, capacity, channels, read, destination.data(), n);
    // Release: our copy is complete before the writer, loading read with acquire, may reuse the slots.
    Counter(header.read).store(read + n, std::memory_order_release);
    return n;
}

std::expected<void, io::Error> initialize_arena(std::span<std::byte> memory, ShmLayout layout) {
    const auto size = layout.size_bytes();
    if (!size || memory.size() < *size) return std::unexpected(invalid_input("shm backing buffer too small"));
    // Plain stores: initialisation happens before anyone trusts the header, and the bytes after the
    // header (counters and samples) are deliberately left as they are.
    store_plain(memory, offsetof(ArenaHeader, magic), arena_magic);
    store_plain(memory, offsetof(ArenaHeader, version), arena_version);
    store_plain(memory, offsetof(ArenaHeader, devices), layout.devices);
    store_plain(memory, offsetof(ArenaHeader, sample_rate), layout.sample_rate);
    store_plain(memory, offsetof(ArenaHeader, channels), layout.channels);
    store_plain(memory, offsetof(ArenaHeader, ring_frames), layout.ring_frames);
    return {};
}

// ShmDevice

std::pair<std::size_t, std::uint64_t> ShmDevice::read_hal_output_since_into(
    std::uint64_t cursor, std::size_t max_frames, std::span<float> destination) const noexcept {
    const std::size_t channels = layout_.channels;
    const std::uint64_t ring_frames = layout_.ring_frames;
    if (max_frames == 0 || channels == 0 || ring_frames == 0) return {0, cursor};
    // Acquire: pairs with the writer's release store, so every frame below W is in place.
    const std::uint64_t write = counter(output_header().write).load(std::memory_order_acquire);
    const std::uint64_t oldest = write >= ring_frames ? write - ring_frames : 0;
    const std::uint64_t start = std::min(std::max(cursor, oldest), write);
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({write - start, max_frames, whole_frames(destination.size(), channels)}));
    if (n == 0) return {0, start};
    copy_from_ring(output_samples(), static_cast<std::size_t>(ring_frames), channels, start,
                   destination.data(), n);
    return {n, start + n};
}

std::uint64_t ShmDevice::hal_output_sequence() const noexcept {
    // Acquire: pairs with the release increment that follows the write counter's store.
    return counter(output_header().push_sequence).load(std::memory_order_acquire);
}

std::uint64_t ShmDevice::hal_output_write_count() const noexcept {
    return counter(output_header().write).load(std::memory_order_acquire);  // pairs with the writer's release
}

RingDiagnostics ShmDevice::input_diagnostics() const noexcept {
    const RingHeader& header = input_header();
    const std::uint64_t write = counter(header.write).load(std::memory_order_acquire);
    const std::uint64_t read = counter(header.read).load(std::memory_order_acquire);
    // Relaxed loads are the plain loads these statistics need, without a data race on the counters.
    return RingDiagnostics{
        std::min<std::uint64_t>(layout_.ring_frames, frames_between(write, read)),
        counter(header.overrun).load(std::memory_order_relaxed),
        counter(header.underrun).load(std::memory_order_relaxed),
    };
}

// ShmDeviceMut

std::size_t ShmDeviceMut::publish_hal_input(std::span<const float> samples, std::size_t max_frames,
                                            std::size_t source_channels) noexcept {
    const std::size_t from = std::max<std::size_t>(source_channels, 1);
    const std::size_t to = layout_.channels;
    const std::size_t frames = std::min(whole_frames(samples.size(), from), max_frames);
    if (from == to) return ring_push(input_header(), input_samples(), frames, to, samples);
    if (to == 0 || input_samples().size() < to || frames == 0) return 0;
    // Adapted straight into the ring: a staging copy would allocate on the audio path.
    const auto ring = input_samples();
    const std::size_t capacity = whole_frames(ring.size(), to);
    return push_frames(input_header(), capacity, frames, [&](std::uint64_t position, std::size_t n) {
        copy_adapted_into_ring(ring, capacity, to, position, samples.data(), from, n);
    });
}

std::size_t ShmDeviceMut::write_hal_output(std::span<const float> samples, std::size_t frames) noexcept {
    return ring_push_overwrite(output_header(), output_samples(), frames, layout_.channels, samples);
}

std::size_t ShmDeviceMut::write_hal_output(std::span<const float> samples, std::size_t frames,
                                           float gain) noexcept {
    if (gain == 1.0f) return write_hal_output(samples, frames);
    const auto ring = output_samples();
    const std::size_t channels = layout_.channels;
    return overwrite_frames(output_header(), ring, frames, channels, samples,
                            [&](std::uint64_t position, std::size_t capacity, const float* newest,
                                std::size_t n) {
                                scale_into_ring(ring, capacity, channels, position, newest, n, gain);
                            });
}

std::size_t ShmDeviceMut::read_hal_input(std::span<float> destination, std::size_t max_frames) noexcept {
    return ring_pop(input_header(), input_samples(), layout_.channels, destination, max_frames);
}

void ShmDeviceMut::publish_timing_anchor(bool output, const TimingAnchor& anchor) noexcept {
    RingHeader& header = output ? output_header() : input_header();
    std::atomic_ref<std::uint32_t> sequence(header.anchor_sequence);
    // The IO thread of the device is the anchor's only writer, so a load and two stores do what two
    // locked increments would, at a fraction of the cost on every IO operation.
    const std::uint32_t stable = sequence.load(std::memory_order_relaxed);
    sequence.store(stable + 1, std::memory_order_relaxed);  // odd: being written
    // Release fence after the odd store: no field store below can become visible before it, so a reader
    // never sees new fields under the old even (stable) sequence.
    std::atomic_thread_fence(std::memory_order_release);
    // Relaxed atomic stores compile to the plain stores the layout calls for, without racing the readers.
    std::atomic_ref<std::uint32_t>(header.anchor_reserved).store(anchor.reserved, std::memory_order_relaxed);
    Counter(header.anchor_frame).store(anchor.frame, std::memory_order_relaxed);
    std::atomic_ref<double>(header.anchor_sample_time).store(anchor.sample_time, std::memory_order_relaxed);
    Counter(header.anchor_host_time).store(anchor.host_time, std::memory_order_relaxed);
    // Release, now even: the fields are complete before a reader can see the stable sequence.
    sequence.store(stable + 2, std::memory_order_release);
}

// ShmArena

std::expected<ShmArena, io::Error> ShmArena::open_or_create(std::string_view name, ShmLayout layout) {
    if (name.find('\0') != std::string_view::npos) return std::unexpected(invalid_input("invalid shm name"));
    const std::string c_name(name);
    const auto size = checked_size(layout);
    if (!size) return std::unexpected(size.error());

    const auto opened = open_object(c_name);
    if (!opened) return std::unexpected(opened.error());
    io::Fd fd(opened->first);
    // The plug-in runs inside the audio server under another user than bemlo-menubar; the creator's umask
    // must not take their access away, so the mode is set explicitly.
    if (opened->second && ::fchmod(fd.get(), 0666) != 0) return std::unexpected(io::Error::from_errno(errno));

    const auto grown = grow_object(fd.get(), c_name, *size);
    if (!grown) return std::unexpected(grown.error());
    const auto length = object_size(fd.get());
    if (!length) return std::unexpected(length.error());
    void* mapping = ::mmap(nullptr, *length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) {
        const int code = errno;
        return std::unexpected(io::Error{io::ErrorKind::other, {}, code});
    }
    ShmArena arena(static_cast<std::byte*>(mapping), static_cast<std::size_t>(*length), fd.release(), layout);
    if (!has_current_header(arena.bytes())) {
        const auto initialized = initialize_arena({arena.base_, arena.length_}, layout);
        if (!initialized)
            return std::unexpected(initialized.error());  // arena's destructor unmaps and closes
    }
    return arena;
}

std::expected<ShmArena, io::Error> ShmArena::create_memory(ShmLayout layout) {
    const auto size = checked_size(layout);
    if (!size) return std::unexpected(size.error());
    // calloc: zero-filled like a new shared object, and failure is a value rather than an exception.
    void* memory = std::calloc(1, static_cast<std::size_t>(*size));
    if (memory == nullptr) return std::unexpected(io::Error::from_errno(ENOMEM));
    ShmArena arena(static_cast<std::byte*>(memory), static_cast<std::size_t>(*size), -1, layout);
    const auto initialized = initialize_arena({arena.base_, arena.length_}, layout);
    if (!initialized) return std::unexpected(initialized.error());
    return arena;
}

ShmArena::ShmArena(ShmArena&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      layout_(other.layout_) {}

ShmArena& ShmArena::operator=(ShmArena&& other) noexcept {
    if (this != &other) {
        release();
        base_ = std::exchange(other.base_, nullptr);
        length_ = std::exchange(other.length_, 0);
        fd_ = std::exchange(other.fd_, -1);
        layout_ = other.layout_;
    }
    return *this;
}

ShmArena::~ShmArena() { release(); }

void ShmArena::release() noexcept {
    if (base_ == nullptr) return;
    if (fd_ >= 0) {
        ::munmap(base_, length_);
        ::close(fd_);
    } else {
        std::free(base_);
    }
    base_ = nullptr;
    fd_ = -1;
}

std::expected<void, io::Error> ShmArena::check_device(std::uint32_t index) const {
    if (index >= layout_.devices) return std::unexpected(invalid_input("device index"));
    if (layout_.ring_samples() % 2 != 0)
        return std::unexpected(invalid_input("shm layout misaligns ring headers"));
    // Opening guarantees the layout fits; this only guards a view against an arena moved from.
    if (base_ == nullptr || layout_.device_offset(index + 1) > length_)
        return std::unexpected(invalid_input("device index"));
    return {};
}

std::expected<ShmDevice, io::Error> ShmArena::device(std::uint32_t index) const {
    const auto checked = check_device(index);
    if (!checked) return std::unexpected(checked.error());
    return ShmDevice(base_ + layout_.device_offset(index), layout_, index);
}

std::expected<ShmDeviceMut, io::Error> ShmArena::device_mut(std::uint32_t index) {
    const auto checked = check_device(index);
    if (!checked) return std::unexpected(checked.error());
    return ShmDeviceMut(base_ + layout_.device_offset(index), layout_, index);
}

}  // namespace bemlo_lib::audio::shm
