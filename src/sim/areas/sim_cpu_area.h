// The real-time CPU (feature code 13): run control, program memory and the kernel area.
//
// Kernel area, instance 0: bytes 0-127 the flag area (word 1 the processor load times
// 2^24 - 1, word 2 the kernel status: 3 running), then the user registers, and in its last
// 256 bytes the printf window. While the image runs the kernel reports status 3; when the host
// releases the CPU after a program upload (run-control word 1, then 0) the kernel starts again
// and sends its flag area unasked. The printf window stays quiet unless print() is called.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <string>

#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimCpuArea : public SimArea {
  public:
    static constexpr uint32_t kFlagAreaSize = 128;
    static constexpr uint32_t kStatusRunning = 3;
    static constexpr uint32_t kLoadWord = 503316;  // about 3 % busy

    SimCpuArea(const SimFeatureRange& control, const SimFeatureRange& program,
               const SimFeatureRange& kernel);

    std::string name() const override { return "cpu"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void attached(SimAreaContext& ctx) override { startKernel(ctx); }
    void imageStarted(SimAreaContext& ctx) override;

    // The user program prints `text`: a string-list header and one string packet go to the
    // printf window.
    void print(SimAreaContext& ctx, const std::string& text);
    uint32_t kernelStatus(SimAreaContext& ctx) const;
    uint32_t printfWindow() const { return kernel_.base + kernel_.stride - 256; }
    uint32_t flagArea() const { return kernel_.base; }

  private:
    void startKernel(SimAreaContext& ctx);

    SimFeatureRange control_;
    SimFeatureRange program_;
    SimFeatureRange kernel_;
    bool held_ = false;
};

}  // namespace trlab
