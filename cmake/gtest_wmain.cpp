// Test entry for the Windows build: -municode programs start at wmain, and googletest's own
// main() would not be called.
#include <gtest/gtest.h>

int wmain(int argc, wchar_t** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
