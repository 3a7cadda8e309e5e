/*
 * Ends a lost OBS connection: drop_lost_connection logs first, then does what
 * forget_lost_connection does, which empties the caller's slot and records capture as not
 * connected.
 */
#include "capture/lost_connection.hpp"

#include "runtime/logger.hpp"
#include "state/capture_status_ops.hpp"

namespace cq {

boost::asio::awaitable<void> drop_lost_connection(AppState& state, std::shared_ptr<ObsClient>& slot,
                                                  std::string log_line, std::string problem) {
    log::err(log_line);
    co_await forget_lost_connection(state, slot, std::move(problem));
}

boost::asio::awaitable<void> forget_lost_connection(AppState& state,
                                                    std::shared_ptr<ObsClient>& slot,
                                                    std::string problem) {
    // The slot is emptied before the status is recorded, while the caller still holds its lock.
    slot.reset();
    co_await set_capture_status(state, false, std::move(problem));
}

}  // namespace cq
