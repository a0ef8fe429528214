#include <gtest/gtest.h>
#include "harness.h"
TEST(Run, Placeholder) { EXPECT_TRUE(true); }
