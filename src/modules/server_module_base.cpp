#include "modules/server_module_base.h"

#include <algorithm>

namespace trlab {

ServerModuleBase::~ServerModuleBase() = default;

bool ServerModuleBase::hasNodePath(const std::string& path) {
    const std::vector<std::string>& paths = getNodePaths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

const std::vector<std::string>& ServerModuleBase::getNodePaths() {
    if (nodePaths_.empty()) {
        initNodePaths(nodePaths_);
    }
    return nodePaths_;
}

}  // namespace trlab
