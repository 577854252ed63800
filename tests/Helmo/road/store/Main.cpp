/*
 * Runs the tests inside one program that GoogleTest starts and stops.
 */
#include <gtest/gtest.h>

#include "StoreFixture.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new StoreTest::RunningProgram());
    return RUN_ALL_TESTS();
}
