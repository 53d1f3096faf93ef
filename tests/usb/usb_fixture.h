// Test fixture: a private device folder ($VERODOVE_USB_DIR) for the scripted instruments of
// one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fake_instrument.h"
#include "usb/usb_handles.h"

namespace trlab::test {

class UsbFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        ::setenv("VERODOVE_USB_DIR", folder_.path().c_str(), 1);
    }
    // The instruments are destroyed while their folder still exists. The wait slice is put back to
    // 10 ms because it outlives the fixture, and a shortened value would leak into later tests.
    void TearDown() override {
        instruments_.clear();
        setUsbWaitSliceForTesting(std::chrono::milliseconds(10));
        ::unsetenv("VERODOVE_USB_DIR");
    }

    // The reference stays valid when more instruments are plugged, since the vector holds
    // pointers; TearDown() ends it.
    FakeInstrument& plug(const std::string& name) {
        instruments_.push_back(std::make_unique<FakeInstrument>(folder_.path(), name));
        return *instruments_.back();
    }

    TempDeviceFolder folder_;
    std::vector<std::unique_ptr<FakeInstrument>> instruments_;
};

}  // namespace trlab::test
