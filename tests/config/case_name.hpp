#pragma once
// Names parameterised test instances after the `name` field of their case.

#include <gtest/gtest.h>

#include <string>

namespace tarko::test {

struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& instance) const {
        return instance.param.name;
    }
};

}  // namespace tarko::test
