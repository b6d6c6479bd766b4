#include <gtest/gtest.h>

#include "params/params.h"

namespace {

TEST(Params, DefaultsWithoutFile) {
    Params params;
    params.constructMetaParams();
    EXPECT_FALSE(params.readAllParams(nullptr, nullptr));
    EXPECT_EQ(params.meta_params.size(), 57u);
    EXPECT_EQ(params.n_v, 15u);
    EXPECT_STREQ(params.result_file_prefix, "y_sfft");
}

}  // namespace
