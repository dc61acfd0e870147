#include <gtest/gtest.h>

#include "messages/log_message.h"

TEST(PipeName, Placeholder) { EXPECT_TRUE(IsPipeName("\\PIPE\\x")); }
