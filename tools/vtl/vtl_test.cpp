#include <gtest/gtest.h>
#include "tools/vtl/vtl.h"
TEST(Vtl, Loads) { vtl::LoadLibrary(vtl::LibrariesDirectory() + "/small.json"); }
