#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dz {

// A pool of worker threads for the latency test: `minThreads` workers start
// with the first task, one more is added whenever a task waits and every
// worker is busy, up to `maxThreads`. Tasks run in the order given; at most
// `maxThreads` run at once.
class WorkerPool {
  public:
    WorkerPool(int minThreads, int maxThreads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);
    // Drops the tasks that have not started.
    void clearQueue();
    // Drops the waiting tasks, waits for the running ones and ends every
    // worker. The pool starts afresh on the next submit.
    void shutdown();

    int threadCount() const;
    int queued() const;
    int busy() const;

  private:
    void work();
    void startThread();

    const int min_;
    const int max_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    int idle_ = 0;
    int busy_ = 0;
    bool stopping_ = false;
};

}  // namespace dz
