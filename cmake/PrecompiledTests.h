// The test programs' precompiled header when STAVOLO_PCH is on: the tree's common headers
// and GoogleTest. Each test file still includes what it uses.
#include "Precompiled.h"

#include <gtest/gtest.h>
