#pragma once
// libsamplerate as a reference converter for tests and benchmarks. It is loaded at run time, so the
// library under test never links it: our converter must stand on its own.

#include <dlfcn.h>
#include <samplerate.h>

#include <span>
#include <vector>

namespace bemlo_test {

struct SamplerateApi {
    decltype(&src_new) make = nullptr;
    decltype(&src_process) process = nullptr;
    decltype(&src_delete) destroy = nullptr;

    // nullptr when libsamplerate is not installed.
    static const SamplerateApi* get() {
        static const SamplerateApi api = [] {
            SamplerateApi a;
            void* lib = ::dlopen("libsamplerate.so.0", RTLD_NOW);
            if (lib == nullptr) return a;
            a.make = reinterpret_cast<decltype(&src_new)>(::dlsym(lib, "src_new"));
            a.process = reinterpret_cast<decltype(&src_process)>(::dlsym(lib, "src_process"));
            a.destroy = reinterpret_cast<decltype(&src_delete)>(::dlsym(lib, "src_delete"));
            return a;
        }();
        return api.make != nullptr && api.process != nullptr && api.destroy != nullptr ? &api : nullptr;
    }
};

// One libsamplerate converter fed block by block, the way our resampler is.
class ReferenceResampler {
public:
    ReferenceResampler(int converter, std::size_t channels, double ratio)
        : channels_(channels), ratio_(ratio) {
        api_ = SamplerateApi::get();
        int error = 0;
        if (api_ != nullptr) state_ = api_->make(converter, static_cast<int>(channels), &error);
    }
    ReferenceResampler(const ReferenceResampler&) = delete;
    ReferenceResampler& operator=(const ReferenceResampler&) = delete;
    ~ReferenceResampler() {
        if (state_ != nullptr) api_->destroy(state_);
    }
    bool ok() const { return state_ != nullptr; }
    // libsamplerate ramps linearly from the previous call's ratio to this one across the call.
    void set_ratio(double ratio) { ratio_ = ratio; }
    // Converts all of `input`; returns the frames written.
    std::size_t process(std::span<const float> input, std::span<float> output) {
        SRC_DATA data{};
        data.data_in = input.data();
        data.input_frames = static_cast<long>(input.size() / channels_);
        data.data_out = output.data();
        data.output_frames = static_cast<long>(output.size() / channels_);
        data.src_ratio = ratio_;
        if (api_->process(state_, &data) != 0) return 0;
        return static_cast<std::size_t>(data.output_frames_gen);
    }

private:
    const SamplerateApi* api_ = nullptr;
    SRC_STATE* state_ = nullptr;
    std::size_t channels_;
    double ratio_;
};

}  // namespace bemlo_test
