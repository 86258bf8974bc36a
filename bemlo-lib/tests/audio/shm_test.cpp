/*
 * Checks the shared-memory audio arena from the outside in. Size and offset arithmetic is compared
 * with fixed numbers and with a Python reader running as a separate process. open_or_create is
 * tried on fresh, reopened, foreign, undersized and refused objects. Ring primitives run from
 * hand-placed counters to pin down push, pop, overwrite, cursor and channel-adapting behaviour,
 * and the timing anchor is read concurrently under its sequence protocol. A final test forks a
 * second process and streams three million frames each way through one named object, showing that
 * every frame arrives in order or is counted as an overrun.
 */
#include "bemlo_lib/audio/shm.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace shm = bemlo_lib::audio::shm;
using bemlo_lib::io::ErrorKind;
using shm::RingCounters;
using shm::RingHeader;
using shm::ShmArena;
using shm::ShmLayout;

// The braces give device count, channels, ring frames and sample rate, in that order, as the
// stored header shows.
constexpr ShmLayout standard{4, 2, 4096, 48000};
// 64 header bytes plus four device blocks of 65,680 bytes. Each block is two rings, each a 72-byte
// header followed by 2 × 4096 four-byte samples: 2 × (72 + 32,768) = 65,680.
constexpr std::uint64_t standard_size = 262'784;

// The process id and a running serial keep names apart across parallel test processes and within
// one; the leading slash is the form shm_open takes.
std::string unique_name() {
    static int serial = 0;
    return "/bemlo_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
}

// Raw access to a named object, the way a foreign or older program would leave it.
std::vector<std::byte> read_object(const std::string& name) {
    // Opens read-only and reports a missing object as an empty vector, which the refusal test uses
    // to show that nothing was created.
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return {};
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<std::byte> bytes(static_cast<std::size_t>(st.st_size));
    if (!bytes.empty()) {
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
    return bytes;
}

void write_object(const std::string& name, const std::vector<std::byte>& bytes, mode_t mode = 0666) {
    // O_TRUNC discards any earlier contents, so the object ends up holding exactly `bytes`.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    // The mode given to shm_open is narrowed by the umask, so it is set again explicitly.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    // A zero-length vector leaves an object that was never sized.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    if (!bytes.empty()) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

// Values go through memcpy, so offsets need no alignment; they are in host byte order, as the
// arena stores them.
template <class T>
T read_at(const std::vector<std::byte>& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T>
void write_at(std::vector<std::byte>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A unique object name per test, removed at the end: nothing in the product ever removes one.
class NamedArena : public testing::Test {
protected:
    // Each test instance gets its own name, and the object is unlinked whether or not the test
    // created it.
    ~NamedArena() override { ::shm_unlink(name_.c_str()); }
    const std::string name_ = unique_name();
};

// The reader is given the object's /dev/shm path. parse runs without exceptions, so output that is
// not JSON comes back discarded, which callers check.
nlohmann::json read_with_python(const std::string& name) {
    const std::string command = std::string("/usr/bin/python3 ") + BEMLO_SOURCE_ROOT +
                                "/bemlo-lib/tests/audio/shm_reader.py /dev/shm" + name + " 6";
    const auto [text, status] = bemlo_test::capture(command);
    EXPECT_EQ(status, 0) << command;
    return nlohmann::json::parse(text, nullptr, false);
}

// ---------------------------------------------------------------------------------------------------
// Layout, as another process sees it

TEST(ShmLayout, SizeFollowsGeometryAndRefusesOverflow) {
    EXPECT_EQ(standard.size_bytes(), standard_size);
    EXPECT_EQ(standard.device_offset(1) - standard.device_offset(0), 65'680u);
    // One channel and one frame: 64 + 2 × (72 + 4) = 216.
    EXPECT_EQ((ShmLayout{1, 1, 1, 48000}.size_bytes()), 64u + 152u);
    // With no devices only the 64-byte header is left.
    EXPECT_EQ((ShmLayout{0, 2, 4096, 48000}.size_bytes()), 64u);
    // 8 * channels * ring_frames alone passes 2^64 here; a wrapped size would map far too little.
    EXPECT_EQ((ShmLayout{1, 0xFFFF'FFFF, 0xFFFF'FFFF, 48000}.size_bytes()), std::nullopt);
    // Each block here is large but fits; multiplying it by 2^32 - 1 devices is what overflows.
    EXPECT_EQ((ShmLayout{0xFFFF'FFFF, 0x8000'0000, 0x100, 48000}.size_bytes()), std::nullopt);
}

// A fresh arena must first read as all zero beyond the header. Every counter, anchor field and
// sample then gets a distinct value, so a field placed at a wrong offset shows up as a wrong
// number in the Python output.
TEST_F(NamedArena, SeparateProcessReadsEveryFieldWhereTheLayoutPutsIt) {
    auto arena = ShmArena::open_or_create(name_, standard);
    ASSERT_TRUE(arena) << arena.error().to_string();

    const nlohmann::json fresh = read_with_python(name_);
    ASSERT_FALSE(fresh.is_discarded());
    EXPECT_EQ(fresh["size"], standard_size);
    EXPECT_EQ(fresh["magic"], 0x42454D4C4F5F7633u);
    EXPECT_EQ(fresh["magic_text"], "BEMLO_v3");
    EXPECT_EQ(fresh["version"], 3);
    EXPECT_EQ(fresh["devices"], 4);
    EXPECT_EQ(fresh["sample_rate"], 48000);
    EXPECT_EQ(fresh["channels"], 2);
    EXPECT_EQ(fresh["ring_frames"], 4096);
    EXPECT_EQ(fresh["reserved_zero"], true);
    ASSERT_EQ(fresh["blocks"].size(), 4u);
    // Each offset is 64 plus d times 65,680. Inside each block the input header follows the
    // 32,840-byte output ring, and its samples start 72 bytes later.
    const std::array<std::uint64_t, 4> block_offsets{64, 65'744, 131'424, 197'104};
    for (std::size_t d = 0; d < 4; ++d) {
        const auto& block = fresh["blocks"][d];
        EXPECT_EQ(block["offset"], block_offsets[d]);
        EXPECT_EQ(block["input_header_offset"], 32'840);
        EXPECT_EQ(block["input_samples_offset"], 32'912);
        for (const char* ring : {"output", "input"})
            for (const auto& [field, value] : block[ring].items())
                EXPECT_EQ(value, 0) << d << " " << ring << " " << field;
    }

    // Give every field of every ring a value of its own, through the API where one exists.
    for (std::uint32_t d = 0; d < 4; ++d) {
        auto device = arena->device_mut(d);
        ASSERT_TRUE(device);
        const float base = 100.0f * static_cast<float>(d + 1);
        const std::vector<float> out{base, base + 1, base + 2, base + 3, base + 4, base + 5};
        const std::vector<float> in{-base, -base - 1, -base - 2, -base - 3, -base - 4, -base - 5};
        // Three stereo frames go into each ring, six samples apiece, which the reader reports back
        // below.
        ASSERT_EQ(device->write_hal_output(out, 3), 3u);
        ASSERT_EQ(device->publish_hal_input(in, 3, 2), 3u);
        // true selects the output ring's anchor and false the input's. Each publish moves the
        // anchor sequence by two, so one publish leaves 2.
        device->publish_timing_anchor(true, {7, 1000u + d, 1000.5 + d, 5000u + d});
        device->publish_timing_anchor(false, {0, 2000u + d, 2000.25 + d, 6000u + d});
        // The counters are overwritten field by field after the API calls, so the tags replace
        // what the writes left while the anchor fields stay as published.
        for (RingHeader* header : {&device->output_header(), &device->input_header()}) {
            // Output tags are (d + 1) × 1000 and input tags 500 higher, so no two rings share a
            // value.
            const std::uint64_t tag = (d + 1) * 1000 + (header == &device->input_header() ? 500 : 0);
            header->write = tag + 1;
            header->read = tag + 2;
            header->push_sequence = tag + 3;
            header->overrun = tag + 4;
            header->underrun = tag + 5;
        }
    }

    const nlohmann::json filled = read_with_python(name_);
    ASSERT_FALSE(filled.is_discarded());
    for (std::uint32_t d = 0; d < 4; ++d) {
        SCOPED_TRACE("device " + std::to_string(d));
        const auto& block = filled["blocks"][d];
        const float base = 100.0f * static_cast<float>(d + 1);
        for (const auto& [ring, tag, anchor] :
             {std::tuple{"output", (d + 1) * 1000, shm::TimingAnchor{7, 1000u + d, 1000.5 + d, 5000u + d}},
              std::tuple{"input", (d + 1) * 1000 + 500,
                         shm::TimingAnchor{0, 2000u + d, 2000.25 + d, 6000u + d}}}) {
            SCOPED_TRACE(ring);
            const auto& header = block[ring];
            EXPECT_EQ(header["write"], tag + 1);
            EXPECT_EQ(header["read"], tag + 2);
            EXPECT_EQ(header["push_sequence"], tag + 3);
            EXPECT_EQ(header["overrun"], tag + 4);
            EXPECT_EQ(header["underrun"], tag + 5);
            EXPECT_EQ(header["anchor_sequence"], 2);
            EXPECT_EQ(header["anchor_reserved"], anchor.reserved);
            EXPECT_EQ(header["anchor_frame"], anchor.frame);
            EXPECT_EQ(header["anchor_sample_time"], anchor.sample_time);
            EXPECT_EQ(header["anchor_host_time"], anchor.host_time);
        }
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(block["output_samples"][i], base + static_cast<float>(i));
            EXPECT_EQ(block["input_samples"][i], -base - static_cast<float>(i));
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Opening, creating and re-initialising

TEST_F(NamedArena, CreatorSetsMode0666WhateverTheUmaskButLeavesAnExistingModeAlone) {
    // umask 077 would clear every group and other bit, yet the creator must still end up with
    // 0666. The old umask is restored before any assertion can leave the test.
    const mode_t old_umask = ::umask(077);
    auto arena = ShmArena::open_or_create(name_, standard);
    ::umask(old_umask);
    ASSERT_TRUE(arena) << arena.error().to_string();
    EXPECT_TRUE(arena->is_shared());
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // An existing object with mode 0600, opened rather than created, keeps its mode.
    const std::string narrowed = unique_name();
    write_object(narrowed, {}, 0600);
    auto existing = ShmArena::open_or_create(narrowed, standard);
    ASSERT_TRUE(existing) << existing.error().to_string();
    ASSERT_EQ(::stat(("/dev/shm" + narrowed).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::shm_unlink(narrowed.c_str());
}

// Counters and samples live in the named object, not in the mapping. A second open after the first
// arena is destroyed finds write 2 and one push, and pops the same frames.
TEST_F(NamedArena, CountersAndSamplesOutliveEveryMapping) {
    {
        auto arena = ShmArena::open_or_create(name_, standard);
        ASSERT_TRUE(arena);
        const std::vector<float> frames{1, 2, 3, 4};
        ASSERT_EQ(arena->device_mut(2)->publish_hal_input(frames, 2, 2), 2u);
    }
    auto again = ShmArena::open_or_create(name_, standard);
    ASSERT_TRUE(again);
    EXPECT_EQ(shm::load_counters(again->device(2)->input_header()), (RingCounters{2, 0, 1, 0, 0}));
    std::vector<float> popped(4);
    EXPECT_EQ(again->device_mut(2)->read_hal_input(popped, 2), 2u);
    EXPECT_EQ(popped, (std::vector<float>{1, 2, 3, 4}));
}

// The second opener's geometry (2 devices, 1 channel, 64 frames) decides where its views point.
// The stored header keeps 4 devices, 48,000 Hz, 2 channels and 4096 frames, and the object keeps
// its larger size.
TEST_F(NamedArena, OpenerLayoutAddressesTheMemoryAndTheStoredHeaderStays) {
    ASSERT_TRUE(ShmArena::open_or_create(name_, standard));
    const ShmLayout small{2, 1, 64, 44100};
    auto arena = ShmArena::open_or_create(name_, small);
    ASSERT_TRUE(arena) << arena.error().to_string();
    EXPECT_EQ(arena->bytes().size(), standard_size);              // never shrunk
    EXPECT_EQ(arena->device(2).error().message, "device index");  // the header says 4, the opener 2
    const std::vector<float> frames{0.5f, 0.25f, 0.125f};
    ASSERT_EQ(arena->device_mut(1)->write_hal_output(frames, 3), 3u);

    const auto bytes = read_object(name_);
    EXPECT_EQ(read_at<std::uint32_t>(bytes, 12), 4u);
    EXPECT_EQ(read_at<std::uint32_t>(bytes, 16), 48000u);
    EXPECT_EQ(read_at<std::uint32_t>(bytes, 20), 2u);
    EXPECT_EQ(read_at<std::uint32_t>(bytes, 24), 4096u);
    // Under the opener's geometry a block is 2 × (72 + 4 × 64) = 656 bytes. Device 1's output
    // write counter comes first, and sample 2 sits 8 bytes after the 72-byte header.
    const std::size_t block1 = 64 + 144 + 8 * 64;  // device 1 under the opener's geometry
    EXPECT_EQ(read_at<std::uint64_t>(bytes, block1), 3u);
    EXPECT_EQ(read_at<float>(bytes, block1 + 72 + 8), 0.125f);
}

// header_rewritten says whether bytes 0 to 27 should hold this program's header afterwards;
// size_after is the object's size once opened.
struct ExistingObjectCase {
    const char* name;
    std::size_t size;  // of the object before opening
    std::uint64_t magic;
    std::uint32_t version;
    bool header_rewritten;
    std::size_t size_after;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const ExistingObjectCase& c, std::ostream* out) { *out << c.name; }

class ExistingObject : public NamedArena, public testing::WithParamInterface<ExistingObjectCase> {};

// Every byte gets a pattern value (i × 7 + 1), so any byte that is moved or cleared shows. When
// there is room for a header, magic and version come from the case and the four geometry fields
// are set to 9. Only a wrong magic, an older version or an object too small for a header gets its
// header rewritten. A current header keeps even a foreign geometry, and no object is shrunk.
TEST_P(ExistingObject, RewritesOnlyAForeignHeaderAndKeepsEveryOtherByte) {
    const auto& c = GetParam();
    std::vector<std::byte> before(c.size);
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::byte>(i * 7 + 1);
    if (c.size >= 64) {
        write_at(before, 0, c.magic);
        write_at(before, 8, c.version);
        // The fields at 12, 16, 20 and 24 hold devices, sample rate, channels and ring frames.
        for (std::uint32_t field = 12; field < 28; field += 4) write_at(before, field, std::uint32_t{9});
    }
    write_object(name_, before);

    auto arena = ShmArena::open_or_create(name_, standard);
    ASSERT_TRUE(arena) << arena.error().to_string();
    const auto after = read_object(name_);
    ASSERT_EQ(after.size(), c.size_after);
    // Version 3 followed by the standard geometry: 4 devices, 48,000 Hz, 2 channels, 4096 frames.
    const std::array<std::uint32_t, 5> rewritten{3, 4, 48000, 2, 4096};
    if (c.header_rewritten) {
        EXPECT_EQ(read_at<std::uint64_t>(after, 0), shm::arena_magic);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(read_at<std::uint32_t>(after, 8 + 4 * i), rewritten[i]) << i;
    }
    // Everything from the reserved bytes on keeps its old contents (grown bytes read as zero).
    const std::size_t first_kept = c.header_rewritten ? 28 : 0;
    for (std::size_t i = first_kept; i < after.size(); ++i) {
        const std::byte old = i < before.size() ? before[i] : std::byte{0};
        ASSERT_EQ(after[i], old) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingObject,
    testing::Values(
        ExistingObjectCase{"OlderVersion", standard_size, shm::arena_magic, 2, true, standard_size},
        ExistingObjectCase{"ForeignMagic", standard_size, 0x4E4F5442454D4C4F, 3, true, standard_size},
        ExistingObjectCase{"NeverSized", 0, 0, 0, true, standard_size},
        ExistingObjectCase{"ShortForeignBytes", 16, 0, 0, true, standard_size},
        ExistingObjectCase{"CurrentWithOtherGeometry", standard_size, shm::arena_magic, 3, false,
                           standard_size},
        ExistingObjectCase{"LargerThanTheLayout", standard_size + 4096, shm::arena_magic, 3, false,
                           standard_size + 4096}),
    [](const auto& info) { return std::string(info.param.name); });

// The object starts at 4096 bytes. The soft limit of 8192 lies between that and the 262,784 the
// layout needs, so growing must fail.
TEST_F(NamedArena, SmallerObjectThatCannotGrowIsReportedAsAStaleArena) {
    write_object(name_, std::vector<std::byte>(4096));
    // A file-size limit makes the kernel refuse to grow the object, as macOS refuses to resize a shared
    // memory object that was sized once. SIGXFSZ is ignored so the refusal arrives as EFBIG.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 8192;
    // The old handler and limit are restored straight after the open, so nothing later runs under
    // them.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto arena = ShmArena::open_or_create(name_, standard);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    // The message names the object, the size needed and the OS error text, os_code carries EFBIG,
    // and the object keeps its size.
    ASSERT_FALSE(arena);
    EXPECT_EQ(arena.error().message,
              "shm arena " + name_ +
                  " cannot be sized to 262784 bytes (stale arena from an older layout?): " +
                  bemlo_lib::io::Error::from_errno(EFBIG).to_string());
    EXPECT_EQ(arena.error().os_code, EFBIG);
    EXPECT_EQ(read_object(name_).size(), 4096u);  // left as it was
}

// A NUL inside the name and a layout whose size overflows are refused with their own messages
// before the OS is asked. A slash after the first character reaches shm_open and comes back as an
// OS error with an empty message and a nonzero os_code. The overflowing case uses this fixture's
// name, and that object must still not exist afterwards.
TEST_F(NamedArena, RefusalsComeBackAsErrors) {
    struct Case {
        const char* name;
        std::string object_name;
        ShmLayout layout;
        ErrorKind kind;
        std::string message;  // empty: an OS error
    };
    // Constructing the std::string with a length keeps the embedded NUL, where a C string would
    // stop at it.
    const Case cases[] = {
        {"NulInName", std::string("/bemlo\0x", 8), standard, ErrorKind::invalid_input, "invalid shm name"},
        {"LayoutBeyond64Bits",
         name_,
         {2, 0xFFFF'FFFF, 0xFFFF'FFFF, 48000},
         ErrorKind::invalid_input,
         "shm layout too large"},
        {"SlashInsideName", "/bemlo/arena", standard, ErrorKind::invalid_input, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto arena = ShmArena::open_or_create(c.object_name, c.layout);
        ASSERT_FALSE(arena);
        EXPECT_EQ(arena.error().kind, c.kind);
        EXPECT_EQ(arena.error().message, c.message);
        if (c.message.empty()) {
            EXPECT_NE(arena.error().os_code, 0);
        }
    }
    EXPECT_TRUE(read_object(name_).empty());  // a refused layout creates nothing
}

TEST(ShmArena, DeviceViewsCheckTheOpenersLayout) {
    // create_memory gives a private arena, not a named one, under the same layout checks.
    auto arena = ShmArena::create_memory(standard);
    ASSERT_TRUE(arena);
    EXPECT_FALSE(arena->is_shared());
    EXPECT_TRUE(arena->device(3));
    // Valid indices are 0 to 3. Every index from the device count up, the largest u32 included, is
    // refused by both view kinds.
    for (std::uint32_t index : {4u, 5u, 0xFFFF'FFFFu}) {
        EXPECT_EQ(arena->device_mut(index).error(),
                  bemlo_lib::io::Error::make(ErrorKind::invalid_input, "device index"));
        EXPECT_EQ(arena->device(index).error().message, "device index");
    }
    // With an odd sample count per ring the input ring's u64 counters would sit off their alignment.
    auto odd = ShmArena::create_memory({1, 1, 63, 48000});
    // One channel of 63 frames makes a 252-byte output ring, so the input header would start at 72
    // + 252 = 324, not a multiple of 8. The arena itself is created; only its device views refuse.
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->device(0).error().message, "shm layout misaligns ring headers");
}

// The first 28 bytes are magic, version 3 and the four geometry fields; everything after them,
// reserved bytes included, is zero.
TEST(ShmArena, PrivateArenaIsZeroedWithItsHeaderWritten) {
    auto arena = ShmArena::create_memory(standard);
    ASSERT_TRUE(arena);
    const auto bytes = arena->bytes();
    ASSERT_EQ(bytes.size(), standard_size);
    std::uint64_t magic = 0;
    std::memcpy(&magic, bytes.data(), 8);
    EXPECT_EQ(magic, shm::arena_magic);
    std::uint32_t fields[5];
    std::memcpy(fields, bytes.data() + 8, sizeof fields);
    EXPECT_EQ((std::vector<std::uint32_t>(fields, fields + 5)),
              (std::vector<std::uint32_t>{3, 4, 48000, 2, 4096}));
    for (std::size_t i = 28; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], std::byte{0}) << i;
}

// A region one byte shorter than the layout is refused before anything is written, so the 0x5A
// filler stays intact.
TEST(ShmArena, InitializeRefusesARegionShorterThanTheLayout) {
    std::vector<std::byte> region(standard_size - 1, std::byte{0x5A});
    const auto result = shm::initialize_arena(region, standard);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              bemlo_lib::io::Error::make(ErrorKind::invalid_input, "shm backing buffer too small"));
    EXPECT_EQ(region[0], std::byte{0x5A});  // nothing written
}

// ---------------------------------------------------------------------------------------------------
// Rings

// A private standard arena and device 0, with counters that tests place where they need them.
class Ring : public testing::Test {
protected:
    void SetUp() override {
        auto arena = ShmArena::create_memory(standard);
        ASSERT_TRUE(arena);
        arena_.emplace(std::move(*arena));
        auto device = arena_->device_mut(0);
        ASSERT_TRUE(device);
        device_.emplace(*device);
    }
    // Frame `k` of a test signal: both channels say which frame it is.
    static std::vector<float> frames(std::size_t first, std::size_t count, std::size_t channels = 2) {
        std::vector<float> samples;
        // Channel c of frame k holds k + 0.25c, exact in a float for every k used here, so
        // comparisons can be exact.
        for (std::size_t k = first; k < first + count; ++k)
            for (std::size_t c = 0; c < channels; ++c) samples.push_back(static_cast<float>(k) + 0.25f * c);
        return samples;
    }
    // The frame held in ring slot `slot`.
    std::vector<float> slot(std::span<const float> ring, std::size_t slot) const {
        // Assumes two channels per frame, as in the standard layout.
        return {ring.begin() + slot * 2, ring.begin() + slot * 2 + 2};
    }

    // The arena and its view are held in optionals so SetUp can assert before building them.
    // device_ views memory owned by arena_, which is declared first and so destroyed last.
    std::optional<ShmArena> arena_;
    std::optional<shm::ShmDeviceMut> device_;
};

// ring_push treats write minus read as the frames held, and a read position ahead of write as an
// empty ring. It stores the first offered frames that fit, at slots counted from write modulo
// 4096, and adds the rest to overrun. push_sequence moves only when something was stored. In
// FortyFree the ring holds 4056, so 40 of 100 fit and 60 are dropped.
TEST_F(Ring, PushDropsTheNewestFramesThatDoNotFit) {
    struct Case {
        const char* name;
        std::uint64_t write, read;  // before the push
        std::size_t offered;
        std::size_t stored;
        std::uint64_t overrun;
    };
    const Case cases[] = {
        {"Empty", 0, 0, 100, 100, 0},       {"FortyFree", 10 * 4096 + 4056, 10 * 4096, 100, 40, 60},
        {"Full", 4096 + 7, 7, 100, 0, 100}, {"ReadAheadCountsAsEmpty", 50, 80, 100, 100, 0},
        {"NothingOffered", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RingHeader& header = device_->input_header();
        // The push sequence starts at 5 and overrun at 1, so each case shows how far they move.
        header = RingHeader{c.write, c.read, 5, 1, 0, 0, 0, 0, 0.0, 0};
        const auto source = frames(1'000, c.offered);
        EXPECT_EQ(shm::ring_push(header, device_->input_samples(), c.offered, 2, source), c.stored);
        const std::uint64_t pushes = c.stored > 0 ? 1 : 0;
        EXPECT_EQ(shm::load_counters(header),
                  (RingCounters{c.write + c.stored, c.read, 5 + pushes, 1 + c.overrun, 0}));
        // The stored frames are the first ones offered, from the write position on.
        for (std::size_t k = 0; k < c.stored; ++k)
            ASSERT_EQ(slot(device_->input_samples(), (c.write + k) % 4096), frames(1'000 + k, 1)) << k;
    }
}

// The frames available are write minus read, or zero when read is ahead. A pop takes the smallest
// of that count, max_frames and the destination's frame count. Underrun grows by requested frames
// that were not waiting, not by frames a short destination cut off. DestinationLimits takes 300 of
// 512 with 600 waiting and counts no underrun; HundredWaiting counts 512 - 100 = 412.
TEST_F(Ring, PopTakesTheOldestAndCountsWhatIsMissing) {
    struct Case {
        const char* name;
        std::uint64_t write, read;
        std::size_t max_frames, destination_frames;
        std::size_t taken;
        std::uint64_t underrun;
    };
    const Case cases[] = {
        {"HundredWaiting", 100, 0, 512, 512, 100, 412},
        {"Empty", 300, 300, 512, 512, 0, 512},
        {"MoreThanAsked", 9'000, 8'400, 512, 512, 512, 0},
        {"DestinationLimits", 9'000, 8'400, 512, 300, 300, 0},
        {"ReadAheadCountsAsEmpty", 10, 20, 16, 16, 0, 16},
        {"NothingAsked", 100, 0, 0, 512, 0, 0},
    };
    // Slot k holds frame k, so a pop starting at read must return frames from read modulo 4096 on.
    for (std::size_t k = 0; k < 4096; ++k)
        std::memcpy(&device_->input_samples()[k * 2], frames(k, 1).data(), 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RingHeader& header = device_->input_header();
        header = RingHeader{c.write, c.read, 0, 0, 3, 0, 0, 0, 0.0, 0};
        std::vector<float> destination(c.destination_frames * 2, -1.0f);
        EXPECT_EQ(device_->read_hal_input(destination, c.max_frames), c.taken);
        EXPECT_EQ(shm::load_counters(header),
                  (RingCounters{c.write, c.read + c.taken, 0, 0, 3 + c.underrun}));
        for (std::size_t k = 0; k < c.taken; ++k)
            ASSERT_EQ(std::vector<float>(destination.begin() + k * 2, destination.begin() + k * 2 + 2),
                      frames((c.read + k) % 4096, 1))
                << k;
        if (c.taken < c.destination_frames) {
            EXPECT_EQ(destination[c.taken * 2], -1.0f);  // the rest is the caller's to fill
        }
    }
}

// An output write keeps only the last ringful of what it is given. Of 5000 frames, frames 904 to
// 4999 land from slot 100 on, the 904 dropped count as overrun, and one push is recorded.
TEST_F(Ring, OverwriteKeepsTheNewestRingful) {
    RingHeader& header = device_->output_header();
    header.write = 100;
    const auto source = frames(0, 5'000);
    EXPECT_EQ(device_->write_hal_output(source, 5'000), 4096u);
    EXPECT_EQ(shm::load_counters(header), (RingCounters{100 + 4096, 0, 1, 904, 0}));
    for (std::size_t k = 0; k < 4096; ++k)
        ASSERT_EQ(slot(device_->output_samples(), (100 + k) % 4096), frames(904 + k, 1)) << k;
    // A further write goes on from the new position and ignores read entirely.
    header.read = 1'000'000;
    EXPECT_EQ(device_->write_hal_output(frames(7, 1), 1), 1u);
    EXPECT_EQ(slot(device_->output_samples(), (100 + 4096) % 4096), frames(7, 1));
}

// Input pushes and pops, output writes and cursor copies each split a 200-frame run at the ring's
// end.
TEST_F(Ring, EveryOperationWrapsAtTheRingEnd) {
    // Positions 4000..4199 occupy slots 4000..4095 and then 0..103.
    device_->input_header().write = device_->input_header().read = 4'000;
    device_->output_header().write = 4'000;
    const auto source = frames(50, 200);
    ASSERT_EQ(device_->publish_hal_input(source, 200, 2), 200u);
    ASSERT_EQ(device_->write_hal_output(source, 200), 200u);
    for (auto ring : {device_->input_samples(), device_->output_samples()}) {
        EXPECT_EQ(slot(ring, 4095), frames(50 + 95, 1));
        EXPECT_EQ(slot(ring, 0), frames(50 + 96, 1));
        EXPECT_EQ(slot(ring, 103), frames(50 + 199, 1));
    }
    std::vector<float> popped(400);
    ASSERT_EQ(device_->read_hal_input(popped, 200), 200u);
    EXPECT_EQ(popped, source);
    std::vector<float> copied(400);
    // The cursor copy returns how many frames it copied and the position to continue from.
    EXPECT_EQ(device_->view().read_hal_output_since_into(4'000, 200, copied),
              (std::pair<std::size_t, std::uint64_t>{200, 4'200}));
    EXPECT_EQ(copied, source);
}

// After each write, the newest want_stored frames are copied back through a cursor at the old
// write position. They must equal the last frames of the source times the gain; for
// LongerThanTheRing, that is the final 4096 of 5000.
TEST_F(Ring, OutputWithAGainScalesEveryFrameItKeeps) {
    // The counters must move exactly as without a gain; only the samples differ, by one rounding each.
    struct Case {
        const char* name;
        std::uint64_t write;
        std::size_t frames;
        float gain;
        std::size_t want_stored;
        std::uint64_t want_overrun;
    };
    const Case cases[] = {
        {"AcrossTheEnd", 4'000, 200, 0.5f, 200, 0},
        {"LongerThanTheRing", 100, 5'000, 0.3f, 4'096, 904},
        {"Unity", 4'000, 200, 1.0f, 200, 0},
        {"Silent", 10, 64, 0.0f, 64, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RingHeader& header = device_->output_header();
        header = RingHeader{};
        header.write = c.write;
        const auto source = frames(1, c.frames);
        EXPECT_EQ(device_->write_hal_output(source, c.frames, c.gain), c.want_stored);
        EXPECT_EQ(shm::load_counters(header),
                  (RingCounters{c.write + c.want_stored, 0, 1, c.want_overrun, 0}));
        std::vector<float> got(2 * c.want_stored);
        ASSERT_EQ(device_->view().read_hal_output_since_into(c.write, c.want_stored, got).first,
                  c.want_stored);
        std::vector<float> want(source.end() - static_cast<std::ptrdiff_t>(got.size()), source.end());
        for (float& sample : want) sample *= c.gain;
        EXPECT_EQ(got, want);
    }
}

// The output ring holds the last 4096 frames before write, 5904 to 9999. A cursor behind that
// range jumps to the oldest frame held, and one ahead of the writer is moved back to it with
// nothing copied. A request for zero frames leaves the cursor where it was, and no case may change
// any counter.
TEST_F(Ring, CursorReadersFollowTheOutputRingWithoutChangingIt) {
    struct Case {
        const char* name;
        std::uint64_t cursor;
        std::size_t max_frames, destination_frames;
        std::size_t copied;
        std::uint64_t next;
    };
    // The writer stands at 10,000: frames 5,904 to 9,999 are still held.
    const Case cases[] = {
        {"FellBehindJumpsToOldestHeld", 0, 512, 512, 512, 5'904 + 512},
        {"InsideTheRing", 9'990, 512, 512, 10, 10'000},
        {"CaughtUp", 10'000, 512, 512, 0, 10'000},
        {"AheadOfWriterPulledBack", 20'000, 512, 512, 0, 10'000},
        {"DestinationLimits", 6'000, 512, 3, 3, 6'003},
        {"NothingAskedKeepsCursor", 20'000, 0, 512, 0, 20'000},
    };
    RingHeader& header = device_->output_header();
    header.write = 10'000;
    header.push_sequence = 42;
    for (std::size_t k = 5'904; k < 10'000; ++k)
        std::memcpy(&device_->output_samples()[(k % 4096) * 2], frames(k, 1).data(), 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> destination(c.destination_frames * 2);
        const auto [copied, next] =
            device_->view().read_hal_output_since_into(c.cursor, c.max_frames, destination);
        EXPECT_EQ(copied, c.copied);
        EXPECT_EQ(next, c.next);
        for (std::size_t k = 0; k < copied; ++k)
            ASSERT_EQ(std::vector<float>(destination.begin() + k * 2, destination.begin() + k * 2 + 2),
                      frames(next - copied + k, 1))
                << k;
        EXPECT_EQ(shm::load_counters(header), (RingCounters{10'000, 0, 42, 0, 0}));
    }
    // The sequence reported for the output ring is its push_sequence, and its write count is its
    // write position.
    EXPECT_EQ(device_->view().hal_output_sequence(), 42u);
    EXPECT_EQ(device_->view().hal_output_write_count(), 10'000u);
}

// The ring keeps two channels whatever the source has. Mono goes to the left channel with silence
// on the right, wider sources keep their first two channels, zero source channels count as one,
// and a trailing partial frame is dropped. A fresh arena per case leaves the slot after the stored
// frames zero.
TEST_F(Ring, PublishedInputTakesTheRingsChannelCount) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::size_t source_channels, max_frames;
        std::vector<float> ring;  // the first frames in the ring afterwards
    };
    const Case cases[] = {
        {"MonoGoesLeft", {1, 2, 3}, 1, 8, {1, 0, 2, 0, 3, 0}},
        {"QuadKeepsFirstTwo", {1, 2, 3, 4, 5, 6, 7, 8}, 4, 8, {1, 2, 5, 6}},
        {"StereoAsIs", {1, 2, 3, 4}, 2, 8, {1, 2, 3, 4}},
        {"MaxFramesCaps", {1, 2, 3, 4, 5, 6}, 2, 2, {1, 2, 3, 4}},
        {"ZeroChannelsCountsAsMono", {9, 8}, 0, 8, {9, 0, 8, 0}},
        {"PartialFrameIgnored", {1, 2, 3, 4, 5}, 4, 8, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto arena = ShmArena::create_memory(standard);
        auto device = arena->device_mut(1);
        EXPECT_EQ(device->publish_hal_input(c.samples, c.max_frames, c.source_channels), c.ring.size() / 2);
        EXPECT_EQ(shm::load_counters(device->input_header()).write, c.ring.size() / 2);
        const auto ring = device->input_samples();
        EXPECT_EQ(std::vector<float>(ring.begin(), ring.begin() + c.ring.size()), c.ring);
        EXPECT_EQ(ring[c.ring.size()], 0.0f);
    }
}

// The adapting path writes frame by frame into the ring: across its end, and no further than it is free.
TEST_F(Ring, AdaptedInputWrapsAndStopsAtAFullRing) {
    auto arena = ShmArena::create_memory(standard);
    auto device = arena->device_mut(0);
    // With both counters at the last slot, the first mono frame lands at the ring's end and the
    // next two at slots 0 and 1.
    const std::uint64_t last = standard.ring_frames - 1;
    device->input_header().write = device->input_header().read = last;
    ASSERT_EQ(device->publish_hal_input(std::vector<float>{1, 2, 3}, 8, 1), 3u);
    const auto ring = device->input_samples();
    EXPECT_EQ(std::vector<float>(ring.end() - 2, ring.end()), (std::vector<float>{1, 0}));
    EXPECT_EQ(std::vector<float>(ring.begin(), ring.begin() + 4), (std::vector<float>{2, 0, 3, 0}));

    // write minus read is now 4095, so one of the four frames fits and the other three add to
    // overrun.
    device->input_header().write = last + standard.ring_frames - 1;  // one frame free
    EXPECT_EQ(device->publish_hal_input(std::vector<float>{7, 8, 9, 10}, 8, 1), 1u);
    EXPECT_EQ(shm::load_counters(device->input_header()).overrun, 3u);
}

// Diagnostics report queued frames (write minus read, capped at the ring size, zero when read is
// ahead), overrun and underrun; the push sequence is not among them.
TEST_F(Ring, DiagnosticsReportTheInputRing) {
    struct Case {
        const char* name;
        RingHeader header;
        shm::RingDiagnostics want;
    };
    const Case cases[] = {
        {"Fresh", {}, {0, 0, 0}},
        {"Queued", {300, 100, 9, 4, 5, 0, 0, 0, 0.0, 0}, {200, 4, 5}},
        {"CappedAtRingFrames", {9'000, 100, 0, 0, 0, 0, 0, 0, 0.0, 0}, {4096, 0, 0}},
        {"ReadAhead", {100, 300, 0, 7, 0, 0, 0, 0, 0.0, 0}, {0, 7, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device_->input_header() = c.header;
        EXPECT_EQ(device_->view().input_diagnostics(), c.want);
    }
}

// Non-negative sample times are truncated to whole frames, while negatives, NaN and minus infinity
// give 0. Values too large for 64 bits, plus infinity among them, saturate at the maximum.
// host_time passes through unchanged and reserved is always 0.
TEST(ShmTimingAnchor, CycleTimeBecomesAnUnsignedFrame) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, std::uint64_t> cases[] = {
        {0.0, 0},
        {1.9, 1},
        {48'000.5, 48'000},
        {-1.0, 0},
        {-0.5, 0},
        {nan, 0},
        {1e30, UINT64_MAX},
        {std::numeric_limits<double>::infinity(), UINT64_MAX},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& [sample_time, frame] : cases) {
        SCOPED_TRACE(sample_time);
        const auto anchor = shm::timing_anchor_for_cycle(sample_time, 77);
        EXPECT_EQ(anchor.frame, frame);
        EXPECT_EQ(anchor.host_time, 77u);
        EXPECT_EQ(anchor.reserved, 0u);
    }
}

// The writer publishes anchors whose frame and sample time are k and whose host time is 3k. The
// reader retries while the sequence is odd, reads the fields through atomic_ref, fences, and keeps
// the set only if the sequence has not changed.
TEST_F(Ring, AnchorReaderNeverSeesAHalfWrittenAnchor) {
    // The writer keeps the fields of each anchor in step; a reader following the sequence protocol must
    // never keep a mixed set, while the sequence it sees is always even once stable.
    RingHeader& header = device_->input_header();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t k = 1; k <= 200'000; ++k)
            device_->publish_timing_anchor(false, {0, k, static_cast<double>(k), 3 * k});
        done.store(true);
    });
    std::uint64_t consistent = 0, mixed = 0;
    while (!done.load()) {
        std::atomic_ref<std::uint32_t> sequence(header.anchor_sequence);
        const std::uint32_t before = sequence.load(std::memory_order_acquire);
        // An odd sequence means a publish is under way.
        if (before % 2 != 0) continue;
        const std::uint64_t frame =
            std::atomic_ref<std::uint64_t>(header.anchor_frame).load(std::memory_order_relaxed);
        const double sample_time =
            std::atomic_ref<double>(header.anchor_sample_time).load(std::memory_order_relaxed);
        const std::uint64_t host =
            std::atomic_ref<std::uint64_t>(header.anchor_host_time).load(std::memory_order_relaxed);
        // The acquire fence keeps the field loads before the second sequence load, so an unchanged
        // sequence proves that no publish overlapped them.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) != before) continue;
        if (frame == static_cast<std::uint64_t>(sample_time) && host == 3 * frame)
            ++consistent;
        else
            ++mixed;
    }
    writer.join();
    EXPECT_EQ(mixed, 0u);
    EXPECT_GT(consistent, 0u);
    // Two increments per publish, so 200,000 publishes leave 400,000.
    EXPECT_EQ(header.anchor_sequence, 400'000u);
    EXPECT_EQ(header.anchor_frame, 200'000u);
}

// ---------------------------------------------------------------------------------------------------
// Two processes on one named arena

// Frames carry their sequence number split over the two channels, each part exact in a float.
void encode(std::uint64_t seq, float* frame) {
    // The low 20 bits go to channel 0 and the rest to channel 1. Each part stays below 2^24 for
    // the counts used here, so the floats hold them exactly and decode restores the number.
    frame[0] = static_cast<float>(seq & 0xFFFFF);
    frame[1] = static_cast<float>(seq >> 20);
}
std::uint64_t decode(const float* frame) {
    return static_cast<std::uint64_t>(frame[0]) | static_cast<std::uint64_t>(frame[1]) << 20;
}

// Lives in a shared anonymous page: how the two processes tell each other they are done, and what the
// child found.
struct StressBoard {
    // Each flag is stored with release after the counts it covers, and loaded with acquire.
    std::atomic<bool> network_done{false};  // the parent has offered every input frame
    std::atomic<bool> driver_done{false};   // the child has written every output frame and drained input
    std::atomic<std::uint64_t> output_writes{0};
    std::atomic<std::uint64_t> input_received{0};
    std::atomic<std::uint64_t> input_out_of_order{0};
    std::atomic<std::uint64_t> input_underrun_tally{0};
    std::atomic<bool> child_failed{false};
};

// 3,000,000 frames each way, in chunks of 1 to 300 frames.
constexpr std::uint64_t stress_input_frames = 3'000'000;
constexpr std::uint64_t stress_output_frames = 3'000'000;
constexpr std::size_t stress_max_chunk = 300;
// A hang guard: the exchange ends when both sides are through, in seconds even on a loaded machine.
constexpr auto stress_deadline = std::chrono::seconds(120);

// The plug-in's side, in the child: writes sequence-numbered output frames and consumes the input ring,
// stopping now and then until the network side has overrun it, so that overruns happen however fast
// either process runs.
void run_driver_side(const std::string& name, StressBoard& board) {
    // Runs in the forked child with its own mapping of device 1, the device the parent uses. Each
    // round writes up to 300 output frames and pops 1 to 600 input frames. It checks that sequence
    // numbers only rise and tallies the shortfall, for comparison with the ring's underrun
    // counter.
    auto arena = ShmArena::open_or_create(name, standard);
    if (!arena) {
        board.child_failed = true;
        return;
    }
    auto device = *arena->device_mut(1);
    std::mt19937 random(1);
    std::vector<float> chunk(stress_max_chunk * 2), popped(600 * 2);
    std::uint64_t written = 0, last_seq = 0, received = 0, out_of_order = 0, underrun = 0, writes = 0;
    const auto deadline = std::chrono::steady_clock::now() + stress_deadline;
    for (std::uint64_t round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
        if (written < stress_output_frames) {
            const std::size_t n =
                std::min<std::uint64_t>(1 + random() % stress_max_chunk, stress_output_frames - written);
            for (std::size_t k = 0; k < n; ++k) encode(written + k, &chunk[k * 2]);
            written += device.write_hal_output(chunk, n);
            ++writes;
        }
        // Read before popping: if the producer had already finished and the pop still finds
        // nothing, the ring is drained.
        const bool producer_finished = board.network_done.load(std::memory_order_acquire);
        const std::size_t wanted = 1 + random() % 600;
        const std::size_t got = device.read_hal_input(popped, wanted);
        underrun += wanted - got;
        for (std::size_t k = 0; k < got; ++k) {
            const std::uint64_t seq = decode(&popped[k * 2]);
            // received + k is zero only for the very first frame, which has nothing to compare
            // with.
            if (received + k > 0 && seq <= last_seq) ++out_of_order;
            last_seq = seq;
        }
        received += got;
        // Stops only when every output frame is written and the input ring is drained after the
        // producer finished.
        if (got == 0 && producer_finished && written == stress_output_frames) break;
        // Every 50 rounds the child waits until the overrun counter moves, the producer is done,
        // or time runs out.
        if (round % 50 == 0) {
            // Once everything has been offered, nothing is left to overrun the ring.
            const auto overrun = shm::load_counters(device.input_header()).overrun;
            while (shm::load_counters(device.input_header()).overrun == overrun &&
                   !board.network_done.load(std::memory_order_acquire) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
    }
    board.output_writes = writes;
    board.input_received = received;
    board.input_out_of_order = out_of_order;
    board.input_underrun_tally = underrun;
    // Released last, after every result is stored.
    board.driver_done.store(true, std::memory_order_release);
}

TEST_F(NamedArena, TwoProcessesExchangeFramesWithoutLossBeyondCountedOverruns) {
    // The object exists before the fork, so both processes open the same one.
    ASSERT_TRUE(ShmArena::open_or_create(name_, standard));
    // A MAP_SHARED anonymous page stays shared across fork, so both processes see the same
    // StressBoard, which is built in it with placement new.
    void* page =
        ::mmap(nullptr, sizeof(StressBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* board = new (page) StressBoard;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs no destructors or exit handlers, the fixture's
    // unlink among them.
    if (child == 0) {
        run_driver_side(name_, *board);
        ::_exit(0);
    }

    // The network side, here: its own mapping of the same object, feeding the input ring and following the
    // output ring with a cursor.
    auto arena = ShmArena::open_or_create(name_, standard);
    ASSERT_TRUE(arena);
    auto device = *arena->device_mut(1);
    std::mt19937 random(2);
    std::vector<float> chunk(stress_max_chunk * 2), copied(512 * 2);
    std::uint64_t offered = 0, stored = 0, cursor = 0, checked = 0, mismatched = 0, final_write = 0;
    const auto deadline = std::chrono::steady_clock::now() + stress_deadline;
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        if (offered < stress_input_frames) {
            const std::size_t n =
                std::min<std::uint64_t>(1 + random() % stress_max_chunk, stress_input_frames - offered);
            for (std::size_t k = 0; k < n; ++k) encode(offered + k, &chunk[k * 2]);
            // stored counts the frames accepted; the rest of each chunk adds to the input overrun
            // counter.
            stored += device.publish_hal_input(chunk, n, 2);
            offered += n;
            // Released only after the last publish, which the child relies on when it sees the
            // flag and then an empty ring.
            if (offered == stress_input_frames) board->network_done.store(true, std::memory_order_release);
        }
        // Loaded before the cursor read, so a finished driver together with an empty read means
        // the cursor has caught up with the last write.
        const bool driver_finished = board->driver_done.load(std::memory_order_acquire);
        const auto [n, next] = device.view().read_hal_output_since_into(cursor, 1 + random() % 512, copied);
        // The writer may have overwritten the oldest frames while they were copied: only frames clear of
        // its latest write and of one more chunk in progress are sure to be whole.
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t write_after = device.view().hal_output_write_count();
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t position = next - n + k;
            // Only positions at or beyond write_after + 300 - 4096 are checked. Anything older may
            // have been overwritten during the copy, by the latest write or by a chunk of up to
            // 300 frames still in progress.
            if (position + 4096 < write_after + stress_max_chunk) continue;
            ++checked;
            if (decode(&copied[k * 2]) != position) ++mismatched;
        }
        EXPECT_GE(next, cursor);
        cursor = next;
        // Finishes once the driver is done, a read comes back empty and the cursor stands at the
        // final write count.
        if (driver_finished && n == 0) {
            final_write = write_after;
            finished = cursor == final_write;
        }
    }
    int status = 0;
    // On timeout the child is killed, so waitpid does not block.
    if (!finished) ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(finished) << "the exchange did not finish in time";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(board->child_failed.load());

    const RingCounters input = shm::load_counters(device.input_header());
    const RingCounters output = shm::load_counters(device.output_header());
    // Input ring: every offered frame either arrived, in order and once, or is counted as an overrun.
    EXPECT_EQ(board->input_out_of_order.load(), 0u);
    // Input: every stored frame was received once and in order, and stored plus overrun is every
    // frame offered. The child drained the ring, so read equals write equals stored.
    EXPECT_EQ(board->input_received.load(), stored);
    EXPECT_EQ(stored + input.overrun, stress_input_frames);
    EXPECT_GT(input.overrun, 0u) << "the consumer never fell behind: overruns went untested";
    EXPECT_EQ(input.write, stored);
    EXPECT_EQ(input.read, stored);
    EXPECT_EQ(input.underrun, board->input_underrun_tally.load());
    // Output ring: every frame read by cursor sits at its own position; none was cut short.
    EXPECT_EQ(mismatched, 0u);
    EXPECT_GT(checked, 0u);
    // Output: 3,000,000 frames arrive in chunks shorter than the ring, so no write drops a frame
    // as overrun. There is one push per write call, and the cursor ends on the last frame.
    EXPECT_EQ(output.write, stress_output_frames);
    EXPECT_EQ(output.push_sequence, board->output_writes.load());
    EXPECT_EQ(output.overrun, 0u);
    EXPECT_EQ(cursor, stress_output_frames);
    // Placement new needs an explicit destructor call before the page is unmapped.
    board->~StressBoard();
    ::munmap(page, sizeof(StressBoard));
}

}  // namespace
