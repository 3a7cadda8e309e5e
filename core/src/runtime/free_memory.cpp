#include "runtime/free_memory.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <memory>

namespace cq {

void return_free_memory_now() {
    malloc_trim(0);
}

void return_free_memory(const boost::asio::any_io_executor& ex, std::chrono::milliseconds later) {
    boost::asio::post(ex, [] { return_free_memory_now(); });
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, later);
    timer->async_wait([timer](const boost::system::error_code& ec) {
        if (!ec) {
            return_free_memory_now();
        }
    });
}

}  // namespace cq
