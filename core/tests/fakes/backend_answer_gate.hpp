#pragma once

#include "fakes/fake_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace cq::test {

// Holds the fake backend's answers until it is opened, or `limit` passes for each; counts the
// requests that arrived meanwhile. It must go before the fake backend that calls it.
class BackendAnswerGate {
  public:
    BackendAnswerGate(FakeBackend& fake, std::chrono::seconds limit) {
        fake.on_request([this, limit](const RecordedRequest&) {
            std::unique_lock lk(mu_);
            ++arrived_;
            cv_.notify_all();
            cv_.wait_for(lk, limit, [this] { return open_; });
        });
    }
    ~BackendAnswerGate() { open(); }
    BackendAnswerGate(const BackendAnswerGate&) = delete;
    BackendAnswerGate& operator=(const BackendAnswerGate&) = delete;

    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    std::size_t arrived() const {
        std::lock_guard lk(mu_);
        return arrived_;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    std::size_t arrived_ = 0;
};

}  // namespace cq::test
