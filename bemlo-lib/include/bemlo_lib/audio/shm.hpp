#pragma once
// The shared-memory audio arena: one POSIX shared-memory object that the plug-in and bemlo-menubar both
// map, holding for each virtual device an output ring (plug-in to network) and an input ring (network
// to plug-in) of interleaved f32 frames. Rings move by atomic counters alone; neither side ever waits.
//
// Memory, little-endian native words:
//   0                      arena header (64 bytes, ArenaHeader)
//   64 + d * block_bytes   device d: output RingHeader, output samples, input RingHeader, input samples
// where block_bytes = 144 + 8 * channels * ring_frames.
//
// Every ring has one writer at a time: write is advanced by a load and a store, not a compare-and-swap.

#include "bemlo_lib/io.hpp"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bemlo_lib::audio::shm {

inline constexpr std::string_view default_arena_name = "/bemlo_audio_v3";
inline constexpr std::uint64_t arena_magic = 0x42454D4C4F5F7633;  // "BEMLO_v3" read as a big-endian number
inline constexpr std::uint32_t arena_version = 3;
inline constexpr std::uint64_t arena_header_bytes = 64;
inline constexpr std::uint64_t ring_header_bytes = 72;

// The geometry an opener addresses the arena with. Stored in the header on initialisation, but never
// read back from it: every access uses the opener's own layout.
struct ShmLayout {
    std::uint32_t devices = 4;
    std::uint32_t channels = 2;
    std::uint32_t ring_frames = 4096;
    std::uint32_t sample_rate = 48000;

    // channels * ring_frames: the f32 samples of one ring.
    [[nodiscard]] constexpr std::uint64_t ring_samples() const {
        return std::uint64_t{channels} * ring_frames;
    }
    // 64 + devices * (144 + 8 * ring_samples); nullopt when that does not fit in 64 bits.
    [[nodiscard]] std::optional<std::uint64_t> size_bytes() const;
    // Byte offset of device `index`'s block; only meaningful when size_bytes() has a value.
    [[nodiscard]] constexpr std::uint64_t device_offset(std::uint32_t index) const {
        return arena_header_bytes + std::uint64_t{index} * (2 * ring_header_bytes + 8 * ring_samples());
    }
    friend bool operator==(const ShmLayout&, const ShmLayout&) = default;
};

// The header at offset 0. Written with plain stores when the arena is (re)initialised, read by openers.
struct ArenaHeader {
    std::uint64_t magic;
    std::uint32_t version;
    std::uint32_t devices;
    std::uint32_t sample_rate;
    std::uint32_t channels;
    std::uint32_t ring_frames;
    std::uint8_t reserved[36];  // zero in a new object; never written
};

// The header in front of each ring's samples. Counters are u64 frame counts from the ring's first use,
// never reset; they are accessed only through std::atomic_ref (see the ring functions for orderings).
struct RingHeader {
    std::uint64_t write;            // frames ever written; stored by the ring's writer only
    std::uint64_t read;             // frames ever taken by the input ring's consumer; unused on output
    std::uint64_t push_sequence;    // writes that stored at least one frame
    std::uint64_t overrun;          // frames dropped (input) or that did not fit into one write (output)
    std::uint64_t underrun;         // frames the input ring's consumer asked for and did not get
    std::uint32_t anchor_sequence;  // odd while the timing anchor below is being written
    std::uint32_t anchor_reserved;
    std::uint64_t anchor_frame;
    double anchor_sample_time;
    std::uint64_t anchor_host_time;
};

// Another process reads these structs by offset: the layout is the contract, not the compiler's choice.
static_assert(sizeof(ArenaHeader) == arena_header_bytes);
static_assert(offsetof(ArenaHeader, version) == 8 && offsetof(ArenaHeader, devices) == 12);
static_assert(offsetof(ArenaHeader, sample_rate) == 16 && offsetof(ArenaHeader, channels) == 20);
static_assert(offsetof(ArenaHeader, ring_frames) == 24 && offsetof(ArenaHeader, reserved) == 28);
static_assert(sizeof(RingHeader) == ring_header_bytes && alignof(RingHeader) == 8);
static_assert(offsetof(RingHeader, read) == 8 && offsetof(RingHeader, push_sequence) == 16);
static_assert(offsetof(RingHeader, overrun) == 24 && offsetof(RingHeader, underrun) == 32);
static_assert(offsetof(RingHeader, anchor_sequence) == 40 && offsetof(RingHeader, anchor_reserved) == 44);
static_assert(offsetof(RingHeader, anchor_frame) == 48 && offsetof(RingHeader, anchor_sample_time) == 56);
static_assert(offsetof(RingHeader, anchor_host_time) == 64);
static_assert(std::is_trivially_copyable_v<RingHeader> && std::is_standard_layout_v<RingHeader>);
static_assert(std::is_trivially_copyable_v<ArenaHeader> && std::is_standard_layout_v<ArenaHeader>);
// Lock-free atomics work across processes; a lock-based fallback would lock a table private to each.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<double>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= alignof(std::uint64_t));
static_assert(std::endian::native == std::endian::little, "the arena is little-endian on both sides");

// One IO cycle's time, published into a ring header for readers of the ring's timing.
struct TimingAnchor {
    std::uint32_t reserved = 0;
    std::uint64_t frame = 0;  // the sample time as an unsigned integer
    double sample_time = 0.0;
    std::uint64_t host_time = 0;
    friend bool operator==(const TimingAnchor&, const TimingAnchor&) = default;
};

// The anchor of an IO cycle: frame is the sample time with its fraction cut off, 0 when the sample time
// is negative or not a number, and the u64 maximum when it is beyond the u64 range.
[[nodiscard]] TimingAnchor timing_anchor_for_cycle(double sample_time, std::uint64_t host_time) noexcept;

// One input ring's state as the device service reports it.
struct RingDiagnostics {
    std::uint64_t queued_frames = 0;  // min(ring_frames, write - read), 0 when read is ahead
    std::uint64_t overrun_frames = 0;
    std::uint64_t underrun_frames = 0;
    friend bool operator==(const RingDiagnostics&, const RingDiagnostics&) = default;
};

// All five counters of a ring header, each loaded with acquire ordering (for status lines and tests).
struct RingCounters {
    std::uint64_t write = 0;
    std::uint64_t read = 0;
    std::uint64_t push_sequence = 0;
    std::uint64_t overrun = 0;
    std::uint64_t underrun = 0;
    friend bool operator==(const RingCounters&, const RingCounters&) = default;
};
[[nodiscard]] RingCounters load_counters(const RingHeader& header) noexcept;

// Ring operations. `ring` is the ring's sample region; its capacity is ring.size() / channels frames.
// channels must be at least 1 (0 moves nothing); a source shorter than frames * channels samples is
// taken as holding only its whole frames.

// Real-time: appends to an input ring, dropping the newest frames that do not fit (counted in overrun).
// Returns the frames stored; a full ring stores nothing and leaves write and push_sequence unchanged.
std::size_t ring_push(RingHeader& header, std::span<float> ring, std::size_t frames, std::size_t channels,
                      std::span<const float> source) noexcept;

// Real-time: appends to an output ring, overwriting the oldest frames; of a write longer than the ring
// only the newest capacity frames are kept (the rest counted in overrun). Returns the frames stored.
std::size_t ring_push_overwrite(RingHeader& header, std::span<float> ring, std::size_t frames,
                                std::size_t channels, std::span<const float> source) noexcept;

// Real-time: takes up to max_frames of the oldest waiting frames into the front of `destination`
// (the caller fills the rest with silence); frames asked for and missing are counted in underrun.
std::size_t ring_pop(RingHeader& header, std::span<const float> ring, std::size_t channels,
                     std::span<float> destination, std::size_t max_frames) noexcept;

// Writes the arena header (magic, version, geometry) into `memory` with plain stores and nothing else:
// ring counters and samples keep their bytes. Fails with invalid input "shm backing buffer too small".
[[nodiscard]] std::expected<void, io::Error> initialize_arena(std::span<std::byte> memory, ShmLayout layout);

// Read-only view of one device block. Borrows the arena's memory: must not outlive the ShmArena.
class ShmDevice {
public:
    // Real-time: copies output-ring frames from the caller's cursor without touching the ring, so any
    // number of readers can follow one output ring. A cursor more than a ring behind jumps to the oldest
    // frame still held (the frames in between are lost without notice); one ahead of the writer is pulled
    // back to it. Returns (frames copied, next cursor).
    std::pair<std::size_t, std::uint64_t> read_hal_output_since_into(
        std::uint64_t cursor, std::size_t max_frames, std::span<float> destination) const noexcept;
    // The output ring's push sequence (acquire): changes whenever the plug-in stores output.
    [[nodiscard]] std::uint64_t hal_output_sequence() const noexcept;
    // The output ring's write counter (acquire): the cursor of a reader that wants only newer audio.
    [[nodiscard]] std::uint64_t hal_output_write_count() const noexcept;
    [[nodiscard]] RingDiagnostics input_diagnostics() const noexcept;

    // The rings of the block, found from the block's address on every call: the IO paths call these
    // once or twice per operation, so they stay inline arithmetic.
    [[nodiscard]] const RingHeader& output_header() const noexcept {
        return *reinterpret_cast<const RingHeader*>(block_);
    }
    [[nodiscard]] std::span<const float> output_samples() const noexcept {
        return {reinterpret_cast<const float*>(block_ + ring_header_bytes), layout_.ring_samples()};
    }
    [[nodiscard]] const RingHeader& input_header() const noexcept {
        return *reinterpret_cast<const RingHeader*>(block_ + ring_header_bytes + 4 * layout_.ring_samples());
    }
    [[nodiscard]] std::span<const float> input_samples() const noexcept {
        return {reinterpret_cast<const float*>(block_ + 2 * ring_header_bytes + 4 * layout_.ring_samples()),
                layout_.ring_samples()};
    }
    [[nodiscard]] const ShmLayout& layout() const noexcept { return layout_; }
    [[nodiscard]] std::uint32_t index() const noexcept { return index_; }

private:
    friend class ShmArena;
    friend class ShmDeviceMut;
    ShmDevice(const std::byte* block, ShmLayout layout, std::uint32_t index)
        : block_(block), layout_(layout), index_(index) {}

    const std::byte* block_;  // the device's block inside the arena's memory
    ShmLayout layout_;
    std::uint32_t index_;
};

// Writable view of one device block. Borrows the arena's memory: must not outlive the ShmArena. The
// plug-in's IO thread is the output ring's only writer and the input ring's only consumer; the device
// service feeds the input ring from one writer at a time.
class ShmDeviceMut {
public:
    // Real-time: appends interleaved audio of source_channels channels to the input ring, at most
    // max_frames frames, adapting the channel count: missing channels are silent, extra channels are
    // dropped. Returns the frames stored.
    std::size_t publish_hal_input(std::span<const float> samples, std::size_t max_frames,
                                  std::size_t source_channels) noexcept;
    // Real-time: ring_push_overwrite onto the output ring with the layout's channels.
    std::size_t write_hal_output(std::span<const float> samples, std::size_t frames) noexcept;
    // Real-time: the same with every sample multiplied by `gain` on its way into the ring, so a volume
    // costs no pass of its own over the samples.
    std::size_t write_hal_output(std::span<const float> samples, std::size_t frames, float gain) noexcept;
    // Real-time: ring_pop from the input ring with the layout's channels.
    std::size_t read_hal_input(std::span<float> destination, std::size_t max_frames) noexcept;
    // Real-time: writes `anchor` into the output ring's header (output true) or the input ring's,
    // bracketed by the anchor sequence (odd while writing). A reader loads the sequence (acquire), retries
    // while it is odd, copies the fields and keeps them if the sequence loaded again is unchanged.
    void publish_timing_anchor(bool output, const TimingAnchor& anchor) noexcept;

    [[nodiscard]] ShmDevice view() const noexcept { return ShmDevice(block_, layout_, index_); }
    [[nodiscard]] RingHeader& output_header() const noexcept {
        return const_cast<RingHeader&>(view().output_header());
    }
    [[nodiscard]] std::span<float> output_samples() const noexcept {
        const auto samples = view().output_samples();
        return {const_cast<float*>(samples.data()), samples.size()};
    }
    [[nodiscard]] RingHeader& input_header() const noexcept {
        return const_cast<RingHeader&>(view().input_header());
    }
    [[nodiscard]] std::span<float> input_samples() const noexcept {
        const auto samples = view().input_samples();
        return {const_cast<float*>(samples.data()), samples.size()};
    }
    [[nodiscard]] const ShmLayout& layout() const noexcept { return layout_; }
    [[nodiscard]] std::uint32_t index() const noexcept { return index_; }

private:
    friend class ShmArena;
    ShmDeviceMut(std::byte* block, ShmLayout layout, std::uint32_t index)
        : block_(block), layout_(layout), index_(index) {}

    std::byte* block_;
    ShmLayout layout_;
    std::uint32_t index_;
};

// Owns one arena: a mapping of the named shared object (its descriptor kept open while mapped), or a
// private zero-filled buffer nobody else sees. Move-only; destruction unmaps and closes, or frees, and
// never removes the object's name. Thread-compatible: views from several threads are fine as long as each
// ring keeps one writer.
class ShmArena {
public:
    // Opens `name` read-write, creating it with mode 0666 (applied after creation, so the umask cannot
    // narrow it: the plug-in runs under another user than bemlo-menubar) and growing it to the layout's
    // size. A header with the right magic and version is reused as it is; any other is re-initialised in
    // place (header only). Errors: invalid input "invalid shm name" (a NUL in the name) or "shm layout
    // too large"; the OS error of shm_open, fstat or mmap; "shm arena {name} cannot be sized to {S} bytes
    // (stale arena from an older layout?): {os error}" when a smaller object cannot be grown.
    [[nodiscard]] static std::expected<ShmArena, io::Error> open_or_create(
        std::string_view name = default_arena_name, ShmLayout layout = {});
    // A private arena of exactly the layout's size with its header written, for a plug-in that could not
    // open the shared one. Errors: "shm layout too large", or the allocation's OS error.
    [[nodiscard]] static std::expected<ShmArena, io::Error> create_memory(ShmLayout layout = {});

    ShmArena(ShmArena&& other) noexcept;
    ShmArena& operator=(ShmArena&& other) noexcept;
    ShmArena(const ShmArena&) = delete;
    ShmArena& operator=(const ShmArena&) = delete;
    ~ShmArena();

    // Views of device `index`, addressed with the opener's layout. Errors: invalid input "device index"
    // (index not below the layout's devices); invalid input "shm layout misaligns ring headers" when
    // channels * ring_frames is odd, which would put the input ring's atomics off their 8-byte alignment.
    [[nodiscard]] std::expected<ShmDevice, io::Error> device(std::uint32_t index) const;
    [[nodiscard]] std::expected<ShmDeviceMut, io::Error> device_mut(std::uint32_t index);

    [[nodiscard]] const ShmLayout& layout() const noexcept { return layout_; }
    // The whole memory: for a mapping, the object's size when it was opened (at least the layout's).
    [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {base_, length_}; }
    [[nodiscard]] bool is_shared() const noexcept { return fd_ >= 0; }

private:
    ShmArena(std::byte* base, std::size_t length, int fd, ShmLayout layout)
        : base_(base), length_(length), fd_(fd), layout_(layout) {}
    [[nodiscard]] std::expected<void, io::Error> check_device(std::uint32_t index) const;
    void release() noexcept;

    std::byte* base_ = nullptr;
    std::size_t length_ = 0;
    int fd_ = -1;  // -1: base_ is a private buffer from calloc
    ShmLayout layout_;
};

}  // namespace bemlo_lib::audio::shm
