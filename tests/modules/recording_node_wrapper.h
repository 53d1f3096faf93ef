// Test helper: a node handle that records what a module writes through it, and a map of
// such handles by path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/bringup/node_wrapper.h"

namespace trlab::testing {

// One recorded call. kind tells which value field was filled; the others keep their defaults.
struct NodeWrite {
    std::string path;
    std::string kind;  // "double", "int64", "string", "packet", "request"
    double number = 0.0;
    std::int64_t integer = 0;
    std::string text;
    std::vector<std::uint8_t> packet;
};

class RecordingNodeWrapper : public NodeWrapper {
  public:
    // The log is held by reference and must outlive the handle. Handles that share it record in
    // the order of the calls across their paths.
    RecordingNodeWrapper(std::string path, std::vector<NodeWrite>& log)
        : path_(std::move(path)), log_(log) {}
    // Braces fill NodeWrite in the order of its fields, so an integer needs a 0.0 before it.
    // Moving a field there means changing these lists too.
    void setDouble(double value) override { log_.push_back({path_, "double", value}); }
    void setInt64(std::int64_t value) override { log_.push_back({path_, "int64", 0.0, value}); }
    void setString(const std::string& value) override {
        log_.push_back({path_, "string", 0.0, 0, value});
    }
    void writeVectorPacket(const std::vector<std::uint8_t>& packet) override {
        log_.push_back({path_, "packet", 0.0, 0, {}, packet});
    }
    void request() override { log_.push_back({path_, "request"}); }

  private:
    std::string path_;
    std::vector<NodeWrite>& log_;
};

// Only the listed paths get a handle, which lets a test ask for a path that has none.
inline std::shared_ptr<NodeWrapperMap> recordingMap(const std::vector<std::string>& paths,
                                                    std::vector<NodeWrite>& log) {
    auto map = std::make_shared<NodeWrapperMap>();
    for (const auto& path : paths) {
        (*map)[path] = std::make_shared<RecordingNodeWrapper>(path, log);
    }
    return map;
}

}  // namespace trlab::testing
