// Names each row of a parameterised table after its `name` field.
#ifndef TESTS_CASE_NAME_H
#define TESTS_CASE_NAME_H

#include <gtest/gtest.h>
#include <string>

struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param> &row) const {
        return row.param.name;
    }
};

#endif
