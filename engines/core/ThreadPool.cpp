#include "engines/core/ThreadPool.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTARO_PAUSE() _mm_pause()
#else
#define VANTARO_PAUSE() ((void)0)
#endif

namespace vantaro::engines::core {

namespace {

// Set while a thread executes a job, so that a kernel called from inside a job runs inline.
thread_local bool insideJob = false;

// Calls fn() on this thread as (part of) a job: a kernel it calls runs inline.
template <typename Fn>
void asJob(Fn&& fn) {
    const bool wasInside = insideJob;
    insideJob = true;
    fn();
    insideJob = wasInside;
}

// How long an idle worker keeps polling for the next job before it sleeps: long enough to bridge the serial
// steps between the kernels of one inference step and between two steps (sampling a token from a large
// vocabulary takes a few hundred microseconds; waking a sleeping thread takes tens, and a job whose workers
// are still asleep runs on fewer threads), short enough that a pool left idle costs nothing measurable.
constexpr auto spinTime = std::chrono::milliseconds(1);

int defaultThreadCount() {
    if (const char* value = std::getenv("VANTARO_THREADS")) {
        char* end = nullptr;
        const long parsed = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && parsed > 0 && parsed <= 1024)
            return static_cast<int>(parsed);
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

// One job: chunks of [0, count) claimed one after the other through `next` (parallelFor), or through the
// threads' parts (parallelForParts). Guided chunks shrink as the range runs out: early ones are long, so that
// few claims are made and each thread reads long linear runs, late ones short, so that the threads finish
// nearly together instead of all waiting for the one that took a long chunk last.
struct ThreadPool::Job {
    const std::function<void(std::int64_t, std::int64_t)>* fn = nullptr;
    std::int64_t count = 0;
    std::int64_t grain = 1;
    std::int64_t divisor = 1; // a chunk is the remaining count divided by this, at least `grain`
    std::atomic<std::int64_t> next{0};
    Part* parts = nullptr; // one per thread for parallelForParts, else null
    int partCount = 0;

    // The next chunk [begin, end), or false when every chunk is claimed.
    bool claim(std::int64_t& begin, std::int64_t& end) {
        begin = next.load(std::memory_order_relaxed);
        for (;;) {
            const std::int64_t remaining = count - begin;
            if (remaining <= 0)
                return false;
            std::int64_t size = std::max(grain, remaining / divisor);
            if (remaining - size < grain) // no tail shorter than the grain
                size = remaining;
            if (next.compare_exchange_weak(begin, begin + size, std::memory_order_relaxed)) {
                end = begin + size;
                return true;
            }
        }
    }
};

// What is left of one thread's part, [begin, end) packed into one word so that the owner, taking from the
// front, and the others, taking from the back, agree through one compare-and-swap.
struct alignas(64) ThreadPool::Part {
    std::atomic<std::uint64_t> range{0};

    static std::uint64_t pack(std::int64_t begin, std::int64_t end) {
        return static_cast<std::uint64_t>(end) << 32 | static_cast<std::uint64_t>(begin);
    }
    void reset(std::int64_t begin, std::int64_t end) {
        range.store(pack(begin, end), std::memory_order_relaxed);
    }

    // Up to `grain` items from the front (fromBack false) or the back of the part; false when it is empty.
    bool take(std::int64_t grain, bool fromBack, std::int64_t& begin, std::int64_t& end) {
        std::uint64_t value = range.load(std::memory_order_relaxed);
        for (;;) {
            const auto first = static_cast<std::int64_t>(value & 0xffffffffu);
            const auto last = static_cast<std::int64_t>(value >> 32);
            if (first >= last)
                return false;
            begin = fromBack ? std::max(first, last - grain) : first;
            end = fromBack ? last : std::min(last, first + grain);
            const std::uint64_t left = fromBack ? pack(first, begin) : pack(end, last);
            if (range.compare_exchange_weak(value, left, std::memory_order_relaxed))
                return true;
        }
    }
};

ThreadPool::ThreadPool(int threadCount) {
    threadCount_ =
        threadCount > 0 ? threadCount : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    parts_ = std::make_unique<Part[]>(static_cast<std::size_t>(threadCount_));
    workers_.reserve(static_cast<std::size_t>(threadCount_ - 1));
    for (int i = 1; i < threadCount_; ++i)
        workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(defaultThreadCount());
    return pool;
}

void ThreadPool::work(Job& job, int index) {
    asJob([&] {
        std::int64_t begin = 0, end = 0;
        if (job.parts == nullptr) {
            while (job.claim(begin, end))
                (*job.fn)(begin, end);
            return;
        }
        const int own = index % job.partCount;
        while (job.parts[own].take(job.grain, false, begin, end))
            (*job.fn)(begin, end);
        for (int k = 1; k < job.partCount; ++k) {
            Part& other = job.parts[(own + k) % job.partCount];
            while (other.take(job.grain, true, begin, end))
                (*job.fn)(begin, end);
        }
    });
}

void ThreadPool::workerLoop(int index) {
    std::uint64_t seen = 0;
    for (;;) {
        // Poll for a while, then sleep until the next job.
        const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
        bool found = false;
        while (!found) {
            for (int i = 0; i < 64; ++i) {
                if (generation_.load(std::memory_order_acquire) != seen ||
                    stopping_.load(std::memory_order_relaxed)) {
                    found = true;
                    break;
                }
                VANTARO_PAUSE();
            }
            if (!found && std::chrono::steady_clock::now() > spinUntil)
                break;
        }
        if (!found) {
            std::unique_lock lock(mutex_);
            // Counted before the last look at the generation, so that a caller that sees no sleeper knows
            // this worker will see its job (both sides use sequentially consistent operations).
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            wake_.wait(lock, [&] {
                return generation_.load(std::memory_order_seq_cst) != seen || stopping_.load();
            });
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (stopping_.load())
            return;
        seen = generation_.load(std::memory_order_acquire);
        // Join the job only while it is open: announce first, then check, so that the caller, which closes
        // the job and then waits for the announced workers, never returns while one of them still uses it.
        active_.fetch_add(1, std::memory_order_seq_cst);
        Afterwards afterwards;
        if (openGeneration_.load(std::memory_order_seq_cst) == seen) {
            work(*job_, index);
            if (afterwards_.fn)
                afterwards = afterwards_; // read while the caller still waits for this worker
        }
        active_.fetch_sub(1, std::memory_order_release);
        if (afterwards.fn)
            afterwards.fn(afterwards.payload, index, threadCount_);
    }
}

void ThreadPool::parallelFor(std::int64_t count, std::int64_t grain,
                             const std::function<void(std::int64_t begin, std::int64_t end)>& fn) {
    if (count <= 0)
        return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t threads = insideJob ? 1 : threadCount_;
    Job job;
    job.fn = &fn;
    job.count = count;
    job.grain = grain;
    // The first chunks take half a thread's share: the rest balances uneven progress (a thread preempted by
    // another process, memory shared unevenly) with chunks that are never so small their bookkeeping shows.
    job.divisor = 2 * threads;
    if (count <= grain || threads == 1) {
        asJob([&] { fn(0, count); });
        return;
    }
    std::lock_guard callLock(callMutex_);
    runJob(job);
}

void ThreadPool::parallelForParts(std::int64_t count, std::int64_t grain,
                                  const std::function<void(std::int64_t begin, std::int64_t end)>& fn,
                                  const Afterwards& afterwards) {
    if (count <= 0)
        return;
    grain = std::max<std::int64_t>(grain, 1);
    if (count <= grain || threadCount_ == 1 || insideJob) {
        asJob([&] { fn(0, count); });
        return;
    }
    assert(count < (std::int64_t{1} << 32));
    std::lock_guard callLock(callMutex_);
    Job job;
    job.fn = &fn;
    job.count = count;
    job.grain = grain;
    job.parts = parts_.get();
    job.partCount = threadCount_;
    for (int p = 0; p < threadCount_; ++p)
        parts_[static_cast<std::size_t>(p)].reset(count * p / threadCount_, count * (p + 1) / threadCount_);
    afterwards_ = afterwards;
    runJob(job);
    afterwards_ = Afterwards{};
}

// Publishes `job` to the workers, takes part in it and returns when every chunk is done. Called with
// callMutex_ held.
void ThreadPool::runJob(Job& job) {
    job_ = &job;
    const std::uint64_t generation = generation_.load(std::memory_order_relaxed) + 1;
    openGeneration_.store(generation, std::memory_order_seq_cst);
    generation_.store(generation, std::memory_order_seq_cst);
    // Workers still polling see the new generation by themselves; only sleeping ones need the (far slower)
    // wake-up through the mutex and the condition variable.
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard lock(mutex_); }
        wake_.notify_all();
    }
    work(job, 0);
    // Every chunk is claimed: close the job and wait for the workers that joined it to finish theirs.
    openGeneration_.store(0, std::memory_order_seq_cst);
    for (int spins = 0; active_.load(std::memory_order_seq_cst) != 0; ++spins) {
        // A worker the operating system has taken off the processor (a busy machine) finishes only when it
        // runs again: after a short spin, give it the processor instead of burning it.
        if (spins < 4096)
            VANTARO_PAUSE();
        else
            std::this_thread::yield();
    }
    job_ = nullptr;
}

void ThreadPool::run(const std::function<void(int part, int parts)>& fn) {
    if (threadCount_ == 1 || insideJob) {
        asJob([&] { fn(0, 1); });
        return;
    }
    const int parts = threadCount_;
    parallelFor(parts, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t part = begin; part < end; ++part)
            fn(static_cast<int>(part), parts);
    });
}

} // namespace vantaro::engines::core
