/*
 * Gives GoogleTest checks that first wait for a condition while Qt events keep running, so results
 * from worker threads can reach the widgets. The wait ends as soon as the condition holds, and its
 * own result is dropped because the check that follows reports the failure. The arguments are
 * evaluated many times and once more at the end, so they must have no side effects.
 */
#pragma once

#include <QtTest/QTest>

#include <gtest/gtest.h>

/// Waits on the event loop (at most 5 s) until `actual == expected`, then checks it with GoogleTest.
/// (Qt's QTRY_ macros report to Qt's own test runner, which a GoogleTest program does not read.)
#define TRY_EXPECT_EQ(actual, expected)                                                                                \
    do {                                                                                                               \
        (void)QTest::qWaitFor([&] { return (actual) == (expected); }, 5000);                                           \
        EXPECT_EQ(actual, expected);                                                                                   \
    } while (false)
// A failure returns from the enclosing function, which must therefore return void. Use it when
// later lines depend on the value.
#define TRY_ASSERT_EQ(actual, expected)                                                                                \
    do {                                                                                                               \
        (void)QTest::qWaitFor([&] { return (actual) == (expected); }, 5000);                                           \
        ASSERT_EQ(actual, expected);                                                                                   \
    } while (false)
// The cast makes the lambda return a plain bool, whatever type the condition has.
#define TRY_ASSERT_TRUE(condition)                                                                                     \
    do {                                                                                                               \
        (void)QTest::qWaitFor([&] { return static_cast<bool>(condition); }, 5000);                                     \
        ASSERT_TRUE(condition);                                                                                        \
    } while (false)
// A failure is recorded and the test carries on.
#define TRY_EXPECT_TRUE(condition)                                                                                     \
    do {                                                                                                               \
        (void)QTest::qWaitFor([&] { return static_cast<bool>(condition); }, 5000);                                     \
        EXPECT_TRUE(condition);                                                                                        \
    } while (false)
