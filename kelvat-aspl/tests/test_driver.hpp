#pragma once
// A small driver with two devices of different shapes, the factory that makes it, a host that records
// notifications and a fixture that checks every CFString was released. Included by one source per
// test program (it defines the exported factory).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bemlo_platform/audio_server_plugin.h"
#include "bemlo_platform/cf_string.h"
#include "bemlo_platform/mach_time.h"
#include "kelvat_aspl/driver.hpp"
#include "kelvat_aspl/property.hpp"
#include "kelvat_aspl/raw.hpp"

// Readable failure messages for property values and results.
namespace kelvat_aspl {

inline void PrintTo(Status status, std::ostream* os) { *os << to_string(status); }

namespace property {

inline std::ostream& operator<<(std::ostream& os, const format::StreamFormat& f) {
    return os << "{" << f.sample_rate << " Hz, id " << f.format_id << ", flags " << f.format_flags << ", "
              << f.channels_per_frame << " ch, " << f.bits_per_channel << " bits}";
}
inline void PrintTo(const PropertyValue& value, std::ostream* os) {
    struct Print {
        std::ostream& os;
        void operator()(const U32& v) const { os << "U32 " << v.value; }
        void operator()(const ObjectId& v) const { os << "ObjectId " << v.value; }
        void operator()(const F64& v) const { os << "F64 " << v.value; }
        void operator()(const F32& v) const { os << "F32 " << v.value; }
        void operator()(const Text& v) const { os << "Text \"" << v.value << "\""; }
        void operator()(const ObjectList& v) const {
            os << "ObjectList [";
            for (const auto id : v.value) os << " " << id;
            os << " ]";
        }
        void operator()(const Format& v) const { os << "Format " << v.value; }
        void operator()(const ValueRanges& v) const {
            os << "ValueRanges [";
            for (const auto& r : v.value) os << " (" << r.minimum << ", " << r.maximum << ")";
            os << " ]";
        }
        void operator()(const RangedFormats& v) const {
            os << "RangedFormats [";
            for (const auto& r : v.value)
                os << " (" << r.format << ", " << r.minimum_rate << ", " << r.maximum_rate << ")";
            os << " ]";
        }
    };
    std::visit(Print{*os}, value);
}

}  // namespace property

inline void PrintTo(const std::expected<property::PropertyValue, Status>& result, std::ostream* os) {
    if (result) {
        property::PrintTo(*result, os);
    } else {
        *os << "error " << to_string(result.error());
    }
}

}  // namespace kelvat_aspl

namespace kelvat_aspl_test {

using namespace kelvat_aspl;

// Device A (id 2): stereo input 3 and output 4 at 48 kHz, volume 5, mute 6.
// Device B (id 7): stereo output 8 only at 44.1 kHz, volume 9, no mute.
inline std::vector<DeviceSpec> two_device_specs() {
    const auto a_format = format::StreamFormat::float32(2, 48000.0);
    const auto b_format = format::StreamFormat::float32(2, 44100.0);
    return {
        DeviceSpec{"test.dev-a", "Test A", "Kelvat Test", StreamSpec{a_format, 1, 0},
                   StreamSpec{a_format, 1, 1}, 48000.0, true, true},
        DeviceSpec{"test.dev-b", "Test B", "Kelvat Test", std::nullopt, StreamSpec{b_format, 1, 1}, 44100.0,
                   true, false},
    };
}

// What the test driver saw and what it should report; shared with the test.
struct Probe {
    std::mutex mutex;
    std::vector<std::string> names{"Test A", "Test B"};
    std::vector<bool> enabled{true, true};
    int initialize_calls = 0;
    int bind_calls = 0;
    AudioServerPlugInHostRef bound_host = nullptr;
    host::DriverHostContext context;
    bool throw_in_sync = false;
    driver::IoUse use;  // what the driver says it consumes; by default everything

    // Written by process_io_device, read by the test after the IO call returned.
    int io_calls = 0;
    uint32_t last_operation = 0;
    std::size_t last_device = 0;
    double last_sample_time = 0;
    uint64_t last_host_time = 0;
    std::size_t last_src_size = 0;
    std::size_t last_dst_size = 0;
    float last_gain = 0;
    std::array<float, 8192> last_src{};
};

class TestDriver {
public:
    explicit TestDriver(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

    void initialize() {
        std::scoped_lock lock(probe_->mutex);
        ++probe_->initialize_calls;
    }
    std::vector<DeviceSpec> devices() { return two_device_specs(); }
    void sync_device_states(std::span<DeviceLiveState> states) {
        std::scoped_lock lock(probe_->mutex);
        if (probe_->throw_in_sync) throw std::runtime_error("sync failed");
        for (std::size_t i = 0; i < states.size() && i < probe_->names.size(); ++i) {
            states[i].name = probe_->names[i];
            states[i].alive = probe_->enabled[i];
        }
    }
    // Plays src into dst (the loopback as input, the mix passed through on output).
    void process_io_device(std::size_t index, const driver::IoRequest& request) noexcept {
        auto& p = *probe_;
        ++p.io_calls;
        p.last_operation = request.operation;
        p.last_device = index;
        p.last_sample_time = request.sample_time;
        p.last_host_time = request.host_time;
        p.last_src_size = request.src.size();
        p.last_dst_size = request.dst.size();
        p.last_gain = request.gain;
        std::copy_n(request.src.begin(), std::min(request.src.size(), p.last_src.size()), p.last_src.begin());
        const std::size_t n = std::min(request.src.size(), request.dst.size());
        std::copy_n(request.src.begin(), n, request.dst.begin());
        std::fill(request.dst.begin() + static_cast<std::ptrdiff_t>(n), request.dst.end(), 0.0f);
    }
    driver::IoUse io_use(std::size_t) const noexcept { return probe_->use; }
    DriverInfo info() { return {"Kelvat Test Driver", "Kelvat", "1.2.3"}; }
    void bind_host(host::DriverHostContext context) {
        std::scoped_lock lock(probe_->mutex);
        ++probe_->bind_calls;
        probe_->bound_host = context.host();
        probe_->context = std::move(context);
    }

private:
    std::shared_ptr<Probe> probe_;
};

static_assert(driver::Driver<TestDriver> && driver::DeclaresIoUse<TestDriver>);

// The probe the next factory call's driver gets.
inline std::shared_ptr<Probe> next_probe;

inline std::shared_ptr<driver::AnyDriver> create_test_driver() {
    return std::make_shared<driver::DriverInstance<TestDriver>>(next_probe);
}

// A host whose PropertiesChanged records each call.
struct RecordingHost {
    struct Call {
        AudioObjectID object;
        std::vector<AudioObjectPropertyAddress> addresses;
    };
    AudioServerPlugInHostInterface interface { &RecordingHost::properties_changed };  // must stay first
    std::vector<Call> calls;

    AudioServerPlugInHostRef ref() const { return &interface; }
    static OSStatus properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, uint32_t count,
                                       const AudioObjectPropertyAddress* addresses) {
        auto* self = reinterpret_cast<RecordingHost*>(const_cast<AudioServerPlugInHostInterface*>(host));
        self->calls.push_back({object, {addresses, addresses + count}});
        return 0;
    }
};

// Every test ends on the real clock and with every CFString released.
class AsplTest : public testing::Test {
protected:
    void TearDown() override {
        bemlo_platform::mach_time::use_real_clock();
        EXPECT_EQ(bemlo_platform::cf::live_objects(), 0) << "a CFString was leaked";
    }
};

}  // namespace kelvat_aspl_test

KELVAT_ASPL_DRIVER_FACTORY(kelvat_aspl_test::create_test_driver)

namespace kelvat_aspl_test {

// A driver made through the exported factory, released at the end unless the test released it.
class Plugin {
public:
    Plugin() : probe_(std::make_shared<Probe>()) {
        next_probe = probe_;
        ref_ = static_cast<AudioServerPlugInDriverRef>(KelvatAsplDriverFactory(kCFAllocatorDefault, nullptr));
        next_probe.reset();
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin() {
        if (ref_ != nullptr) (*ref_)->Release(ref_);
    }

    AudioServerPlugInDriverRef ref() const { return ref_; }
    const AudioServerPlugInDriverInterface& vt() const { return **ref_; }
    Probe& probe() const { return *probe_; }
    raw::RawDriver& raw() const { return *raw::from_ref(ref_); }
    // For tests that release the last reference themselves.
    AudioServerPlugInDriverRef take() { return std::exchange(ref_, nullptr); }

    OSStatus initialize(AudioServerPlugInHostRef host = nullptr) const { return vt().Initialize(ref_, host); }
    OSStatus start(AudioObjectID device) const { return vt().StartIO(ref_, device, 0); }
    OSStatus stop(AudioObjectID device) const { return vt().StopIO(ref_, device, 0); }

private:
    std::shared_ptr<Probe> probe_;
    AudioServerPlugInDriverRef ref_ = nullptr;
};

}  // namespace kelvat_aspl_test
