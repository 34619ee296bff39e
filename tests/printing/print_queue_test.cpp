/*
 * Checks the bounded queue that hands print jobs and text messages to the worker, and the
 * conversion of a job's copy count. Where a full or empty queue must answer at once, the calls
 * pass a zero timeout. Where they may wait, or an item is sure to be there, they pass none. Items
 * come out as a variant, which one helper turns into a text so that jobs and messages compare
 * alike.
 */
#include "tests/support/test_env.h"
#include "printing/print_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using km::PrintItem;
using km::PrintJob;
using km::PrintQueue;

QString text_of(const PrintItem &item)
{
    return std::holds_alternative<PrintJob>(item) ? std::get<PrintJob>(item).text
                                                  : std::get<QString>(item);
}

TEST(PrintQueue, FifoWithRoomForFifteen)
{
    PrintQueue queue;
    EXPECT_EQ(queue.capacity(), 15);
    for (int i = 0; i < 14; ++i) {
        queue.put(PrintJob{QString::number(i)});
    }
    // A message takes a place like a job does: fourteen jobs and this text make fifteen, so the
    // next put has no room and throws.
    queue.put(km::RELOAD_SETTINGS, std::chrono::milliseconds(0));
    EXPECT_THROW(queue.put(PrintJob{QStringLiteral("16")}, std::chrono::milliseconds(0)),
                 km::PrintQueueFull);
    EXPECT_EQ(queue.size(), 15);
    for (int i = 0; i < 14; ++i) {
        const std::optional<PrintItem> item = queue.get(std::chrono::milliseconds(0));
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(text_of(*item), QString::number(i));
    }
    EXPECT_EQ(text_of(*queue.get()), km::RELOAD_SETTINGS);
    EXPECT_FALSE(queue.get(std::chrono::milliseconds(0)).has_value());
}

TEST(PrintQueue, BlockingPutGoesOnOnceTheWorkerTakes)
{
    PrintQueue queue(2);
    queue.put(PrintJob{QStringLiteral("a")});
    queue.put(PrintJob{QStringLiteral("b")});
    // With both places taken, this put can return only after the get below frees one. The join
    // before the second get makes sure "c" is in the queue.
    std::thread producer([&queue] { queue.put(PrintJob{QStringLiteral("c")}); });
    EXPECT_EQ(text_of(*queue.get()), QStringLiteral("a"));
    producer.join();
    EXPECT_EQ(text_of(*queue.get()), QStringLiteral("b"));
    EXPECT_EQ(text_of(*queue.get()), QStringLiteral("c"));
}

TEST(PrintQueue, CopiesAreAtLeastOne)
{
    // Numbers lose their fraction first, so 2.9 gives 2. A text must hold a whole number, so "2.5"
    // falls back to 1. The last row, 2 to the power 40, is cut to the largest int.
    const std::pair<QVariant, int> cases[] = {
        {QVariant(3), 3},
        {QVariant(0), 1},
        {QVariant(-4), 1},
        {QVariant(), 1},
        {QVariant(2.9), 2},
        {QVariant(-0.5), 1},
        {QVariant(QStringLiteral("3")), 3},
        {QVariant(QStringLiteral(" +7 ")), 7},
        {QVariant(QStringLiteral("2.5")), 1},
        {QVariant(QStringLiteral("abc")), 1},
        {QVariant(QStringLiteral("")), 1},
        {QVariant(qint64(1) << 40), 2147483647},
    };
    for (const auto &[value, expected] : cases) {
        EXPECT_EQ(km::job_copies(value), expected) << value.toString().toStdString();
    }
}

} // namespace
