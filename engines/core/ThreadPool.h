#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantaro::engines::core {

// A fixed set of worker threads for data-parallel kernels. One parallel job runs at a time: the calling
// thread takes part in it and the call returns when every chunk is done, so the callable may capture locals
// by reference. Chunks are handed out dynamically, shorter towards the end, and a job never waits for a
// worker that has not started on it, so a worker that the operating system keeps off the processor (a busy
// machine) costs nothing but its share. Workers spin briefly after a job (kernels come in quick succession
// during inference) and then sleep, so an idle pool costs no CPU. Calls from several threads are safe and run
// one after the other; a call made from inside a job (nested) runs serially on the calling thread instead of
// deadlocking. An exception thrown by the callable terminates the program (kernels do not throw).
class ThreadPool {
public:
    // threadCount <= 0: one thread per hardware thread (std::thread::hardware_concurrency, at least 1).
    // The count includes the calling thread, so ThreadPool(1) starts no worker and runs everything inline.
    explicit ThreadPool(int threadCount = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads that take part in a job (workers + the caller).
    int threadCount() const { return threadCount_; }

    // Calls fn(begin, end) on disjoint chunks that cover [0, count) exactly once, each chunk at least `grain`
    // items long (except the last), spread over the threads. Returns at once for count <= 0.
    void parallelFor(std::int64_t count, std::int64_t grain,
                     const std::function<void(std::int64_t begin, std::int64_t end)>& fn);

    // What a worker does once it has finished its share of a parallelForParts job, before it waits for the
    // next one: fn(payload, part, parts) with its own part index, on a copy of `payload` (the job and the
    // caller's locals may be gone by then). The calling thread does not run it: it goes on at once. Meant
    // for requests that cost the job nothing, such as prefetching what the worker will read next.
    struct Afterwards {
        static constexpr std::size_t payloadSize = 256;
        void (*fn)(const void* payload, int part, int parts) = nullptr;
        alignas(8) unsigned char payload[payloadSize] = {};
    };

    // Like parallelFor, for jobs whose threads should each read one long linear run: [0, count) is split into
    // one contiguous part per thread, each thread works through its own part from the front, `grain` items
    // at a time (so that what it prefetches past one step is what it reads in the next), and then helps the
    // others by taking `grain` items at a time from the back of their parts. A thread that is slow to join
    // loses its part to the others instead of delaying the job.
    void parallelForParts(std::int64_t count, std::int64_t grain,
                          const std::function<void(std::int64_t begin, std::int64_t end)>& fn,
                          const Afterwards& afterwards);
    void parallelForParts(std::int64_t count, std::int64_t grain,
                          const std::function<void(std::int64_t begin, std::int64_t end)>& fn) {
        parallelForParts(count, grain, fn, Afterwards{});
    }

    // Calls fn(part, parts) once for each part in [0, parts), parts = threadCount(), spread over the threads
    // (a thread may take several parts when others are slow to start): a job split into one piece per thread.
    // A nested call (from inside a job) calls fn(0, 1) once on the calling thread.
    void run(const std::function<void(int part, int parts)>& fn);

    // The process-wide pool the kernels use when given none: one thread per hardware thread, or the value of
    // the environment variable VANTARO_THREADS when it is a positive integer. Created on first use.
    static ThreadPool& shared();

private:
    struct Job;
    struct Part;
    void workerLoop(int index);
    static void work(Job& job, int index);
    void runJob(Job& job);

    int threadCount_ = 1;
    std::vector<std::thread> workers_;
    std::mutex callMutex_; // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<std::uint64_t> generation_{0};     // bumped for each job
    std::atomic<std::uint64_t> openGeneration_{0}; // the job workers may still join; 0 when closed
    std::atomic<int> active_{0};                   // workers inside the current job
    std::atomic<int> sleepers_{0};                 // workers waiting on wake_
    std::atomic<bool> stopping_{false};
    Job* job_ = nullptr;
    std::unique_ptr<Part[]> parts_; // the parts of a parallelForParts job, one per thread
    Afterwards afterwards_;         // of the current job; workers copy it before they leave the job
};

} // namespace vantaro::engines::core
