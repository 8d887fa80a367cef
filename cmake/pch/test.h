// Precompiled for test targets.
#include <gtest/gtest.h>
