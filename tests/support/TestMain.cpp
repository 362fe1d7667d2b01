#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test executable runs with a Qt application object, so event loops, timers and
// networking work as they do in the program.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
