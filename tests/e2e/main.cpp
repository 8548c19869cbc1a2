#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Child processes are driven through QProcess, which wants an application object.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
