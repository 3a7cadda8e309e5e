#pragma once

#include "capture/obs_client.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace cq {

// What whoever finds the OBS connection lost does: logs `log_line` on standard error, empties
// the slot (the caller holds its lock), which ends the connection, and records capture as not
// connected with `problem` for the page.
boost::asio::awaitable<void> drop_lost_connection(AppState& state, std::shared_ptr<ObsClient>& slot,
                                                  std::string log_line, std::string problem);

// The same step without a log line, for a task that prints nothing of its own (the detector).
boost::asio::awaitable<void> forget_lost_connection(AppState& state,
                                                    std::shared_ptr<ObsClient>& slot,
                                                    std::string problem);

}  // namespace cq
