#include "runtime/runtime.hpp"

#include <pthread.h>

#include <string>

namespace cq {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      http_(io_),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    // A few workers, whatever the machine: each ~1 MB screenshot handed between many threads
    // costs more than the frame's own work, and the program's work is light otherwise.
    if (workers == 0) {
        workers = kDefaultWorkers;
    }
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this, i] {
            // Thread names are cut at 15 characters by the kernel.
            std::string name = "cq-worker-" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            io_.run();
        });
    }
}

Runtime::~Runtime() {
    stop();
    blocking_.join();
}

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
            t.join();
        }
    }
    blocking_.stop();
}

}  // namespace cq
