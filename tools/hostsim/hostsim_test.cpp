#include <gtest/gtest.h>
TEST(Hostsim, Placeholder) {}
