#include "capture/lost_connection.hpp"

#include "app/capture_status_ops.hpp"
#include "runtime/logger.hpp"

namespace cq {

boost::asio::awaitable<void> drop_lost_connection(AppState& state, std::shared_ptr<ObsClient>& slot,
                                                  std::string log_line, std::string problem) {
    log::err(log_line);
    slot.reset();
    co_await set_capture_status(state, false, std::move(problem));
}

}  // namespace cq
