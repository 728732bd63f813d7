/*
 * Runs submitted tasks on threads that share one mutex, condition variable and task deque. submit
 * starts the minimum number of threads lazily and adds one more when queued tasks outnumber idle
 * threads. Workers take tasks from the front and run them without holding the lock. shutdown
 * clears the queue, joins every worker and resets the counters so a later submit starts over.
 */
#include "lines/workerpool.h"

#include <algorithm>

namespace dz {

WorkerPool::WorkerPool(int minThreads, int maxThreads)
    : min_(std::max(1, minThreads)), max_(std::max(std::max(1, minThreads), maxThreads)) {}

WorkerPool::~WorkerPool() {
    shutdown();
}

void WorkerPool::startThread() {
    // The thread is counted idle under the caller's lock before it runs, so the check that follows
    // in submit already sees it.
    ++idle_;
    threads_.emplace_back([this] { work(); });
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(m_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    while (static_cast<int>(threads_.size()) < min_) startThread();
    // Example: min 2, max 4, two idle workers and three queued tasks (the new one included) start
    // a third thread.
    if (idle_ < static_cast<int>(queue_.size()) && static_cast<int>(threads_.size()) < max_)
        startThread();
    cv_.notify_one();
}

void WorkerPool::clearQueue() {
    std::lock_guard<std::mutex> lock(m_);
    queue_.clear();
}

void WorkerPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
        queue_.clear();
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = false;
    idle_ = 0;
    busy_ = 0;
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        ++busy_;
        lock.unlock();
        task();
        // The task is destroyed before relocking, so its captures are released outside the lock.
        task = nullptr;
        lock.lock();
        --busy_;
        ++idle_;
    }
    --idle_;
}

int WorkerPool::threadCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(threads_.size());
}

int WorkerPool::queued() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(queue_.size());
}

int WorkerPool::busy() const {
    std::lock_guard<std::mutex> lock(m_);
    return busy_;
}

}  // namespace dz
