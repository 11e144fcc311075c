/*
 * Exercises ThreadPool's three ways of running work. parallelFor splits an index range into
 * chunks. parallelForParts gives each worker a part, with an optional afterwards task. run calls a
 * function once on each thread. Each test records visits in atomic counters and checks that every
 * index or thread was reached exactly once, across pool sizes, counts and grains including zero
 * items. Further tests cover calls nested inside running work, several outside threads sharing one
 * pool, and reuse after the workers have gone idle.
 */
#include "engines/core/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace vantaro::engines::core {
namespace {

TEST(ThreadPool, ParallelForCoversEveryIndexExactlyOnceInChunksOfAtLeastTheGrain) {
    // Each pool size is tried with empty, single, prime and larger counts, and with grains that
    // are sometimes larger than the count.
    for (int threads : {1, 3, 8}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        for (std::int64_t count : {0, 1, 7, 100, 10007}) {
            for (std::int64_t grain : {1, 16, 1000}) {
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
                pool.parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
                    ASSERT_LT(begin, end);
                    // A chunk shorter than the grain is allowed only when it ends the range. Count
                    // 7 with grain 16 must therefore arrive as the single chunk [0, 7).
                    ASSERT_TRUE(end - begin >= grain || end == count) << begin << ".." << end;
                    for (std::int64_t i = begin; i < end; ++i)
                        hits[static_cast<std::size_t>(i)].fetch_add(1);
                });
                // A count of exactly 1 at every index shows that no index was skipped or run
                // twice.
                for (std::int64_t i = 0; i < count; ++i)
                    ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1)
                        << threads << " threads, count " << count << ", grain " << grain << ", index " << i;
            }
        }
    }
}

// Uneven work (every 7th item sleeps) makes the threads that finish their own part early take items from
// the back of the others' parts.
TEST(ThreadPool, ParallelForPartsCoversEveryIndexExactlyOnceInStepsOfAtMostTheGrain) {
    // Here each step may be at most the grain long, and the only exception is a single call that
    // covers the whole range [0, count).
    for (int threads : {1, 3, 8}) {
        ThreadPool pool(threads);
        for (std::int64_t count : {0, 1, 7, 100, 2003}) {
            for (std::int64_t grain : {1, 16}) {
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
                pool.parallelForParts(count, grain, [&](std::int64_t begin, std::int64_t end) {
                    ASSERT_LT(begin, end);
                    ASSERT_TRUE(end - begin <= grain || (begin == 0 && end == count)) << begin << ".." << end;
                    for (std::int64_t i = begin; i < end; ++i) {
                        hits[static_cast<std::size_t>(i)].fetch_add(1);
                        if (i % 7 == 0)
                            std::this_thread::sleep_for(std::chrono::microseconds(20));
                    }
                });
                for (std::int64_t i = 0; i < count; ++i)
                    ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1)
                        << threads << " threads, count " << count << ", grain " << grain << ", index " << i;
            }
        }
    }
}

// Each worker that took part runs the afterwards task once, with its own part, on its own copy of the
// payload; the calling thread does not run it.
TEST(ThreadPool, WorkersRunTheAfterwardsTaskWithTheirPart) {
    // runs must be static because the afterwards function is a lambda without captures. The
    // payload is raw bytes, so the tag is copied in and out with memcpy.
    ThreadPool pool(4);
    static std::atomic<int> runs[4];
    for (auto& r : runs)
        r.store(0);
    ThreadPool::Afterwards afterwards;
    // A run counts only when the function sees the expected tag and four parts, so a wrong payload
    // or part count shows up as a missing run.
    afterwards.fn = [](const void* payload, int part, int parts) {
        int tag = 0;
        std::memcpy(&tag, payload, sizeof tag);
        if (tag == 42 && parts == 4 && part >= 0 && part < 4)
            runs[part].fetch_add(1);
    };
    const int tag = 42;
    std::memcpy(afterwards.payload, &tag, sizeof tag);
    // Items long enough that every worker joins.
    pool.parallelForParts(
        64, 1, [](std::int64_t, std::int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
        afterwards);
    // The runs are not required to be done when parallelForParts returns, so parts 1 to 3 are
    // polled for up to five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (runs[1].load() + runs[2].load() + runs[3].load() < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a second run would show by now
    // Part 0 belongs to the calling thread, which must not run the task.
    EXPECT_EQ(runs[0].load(), 0);
    for (int part = 1; part < 4; ++part)
        EXPECT_EQ(runs[part].load(), 1) << "part " << part;
}

TEST(ThreadPool, RunGivesEachThreadItsIndex) {
    ThreadPool pool(4);
    std::vector<std::atomic<int>> seen(4);
    // run calls the function once on each of the four threads, with indexes 0 to 3 and count 4.
    pool.run([&](int index, int count) {
        EXPECT_EQ(count, 4);
        seen[static_cast<std::size_t>(index)].fetch_add(1);
    });
    for (auto& s : seen)
        EXPECT_EQ(s.load(), 1);
}

TEST(ThreadPool, NestedCallsRunInlineAndConcurrentCallersTakeTurns) {
    ThreadPool pool(4);
    std::atomic<std::int64_t> total{0};
    // Each of the 8 outer items starts a 100-item loop on the same pool from inside a worker. The
    // total must reach 8 · 100 = 800 without the pool deadlocking on itself.
    pool.parallelFor(8, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            pool.parallelFor(100, 1, [&](std::int64_t b, std::int64_t e) { total.fetch_add(e - b); });
    });
    EXPECT_EQ(total.load(), 800);

    std::atomic<std::int64_t> sum{0};
    std::vector<std::thread> callers;
    // Three outside threads each make 200 calls of 64 items, and every call must complete in full:
    // 3 · 200 · 64 = 38400.
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round)
                pool.parallelFor(64, 1, [&](std::int64_t b, std::int64_t e) { sum.fetch_add(e - b); });
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(sum.load(), 3 * 200 * 64);
}

TEST(ThreadPool, SurvivesIdlePeriodsBetweenJobs) {
    ThreadPool pool(3);
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> count{0};
        // count is read right after run returns and must already be 3, so run waits for every
        // thread's call, also after the workers have slept.
        pool.run([&](int, int) { count.fetch_add(1); });
        EXPECT_EQ(count.load(), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // workers go to sleep
    }
}

} // namespace
} // namespace vantaro::engines::core
