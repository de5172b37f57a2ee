#pragma once
// The fixture of the suites that run once per topology: the test parameter
// is the topology; each test deploys it (a cluster is skipped where
// redis-server is missing) and holds it to the answers one process gives.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "deployment.hpp"

namespace tarko::e2e {

class OverTopologies : public testing::TestWithParam<Topology> {
protected:
    void SetUp() override {
        if (!Deployment::available(GetParam()))
            GTEST_SKIP() << "redis-server is not installed (scripts/install-deps)";
    }

    // What the servers wrote, when a check failed.
    void TearDown() override {
        if (deployment_ && HasFailure())
            std::cout << deployment_->report();
    }

    // The parameter's topology, started; null (with the failure recorded)
    // when it did not start. It lives until the test ends.
    Deployment* deploy(DeploymentOptions options = {}) {
        deployment_ = std::make_unique<Deployment>(GetParam(), std::move(options));
        if (!deployment_->started()) {
            ADD_FAILURE() << topology_name(GetParam()) << " did not start";
            return nullptr;
        }
        return deployment_.get();
    }

private:
    std::unique_ptr<Deployment> deployment_;
};

inline const auto kEveryTopology = testing::Values(
    Topology::OneProcess, Topology::GameServerInAChild, Topology::MasterAndGameServerInChildren,
    Topology::TwoGameServersInChildren, Topology::TwoClusterNodes);

inline std::string topology_test_name(const testing::TestParamInfo<Topology>& info) {
    return topology_name(info.param);
}

}  // namespace tarko::e2e
