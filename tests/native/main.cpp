// Runs the GoogleTest suite inside one embedded interpreter, so that tests
// of binding-side helpers can build Python objects.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    pybind11::scoped_interpreter interpreter;
    return RUN_ALL_TESTS();
}
