#pragma once

#include "backend/history_records.hpp"
#include "backend/profile_records.hpp"
#include "backend/request_frame.hpp"
#include "runtime/held_bytes.hpp"
#include "runtime/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace cq {

// The text of a failed answer: its body read as `ApiErrorBody` (an unreadable body counts as
// none) turned into text with its status.
std::string api_error_message(const http::Response& response);

// The backend calls behind the page's commands. Each sends one request (two for
// `create_share_link_call`) and gives the command's value or one error text.
boost::asio::awaitable<std::expected<HistoryPage, std::string>> fetch_history(
    const BackendCall& call, std::optional<std::string> cursor, std::optional<std::uint32_t> limit);

boost::asio::awaitable<std::expected<AnalysisDetail, std::string>> fetch_analysis_detail(
    const BackendCall& call, const std::string& id);

boost::asio::awaitable<std::expected<Profile, std::string>> fetch_profile(const BackendCall& call);

// `memory` holds the password's text; its body takes the text's place there, counted before it
// is made: "las órdenes en curso ya ocupan demasiada memoria" when it would not fit.
boost::asio::awaitable<std::expected<void, std::string>> change_password(const BackendCall& call,
                                                                         std::string new_password,
                                                                         HeldShare memory = {});

boost::asio::awaitable<std::expected<ShareStatus, std::string>> fetch_share_status(
    const BackendCall& call, const std::string& analysis_id);

// POST, then the share status; gives the link's address.
boost::asio::awaitable<std::expected<std::string, std::string>> create_share_link_call(
    const BackendCall& call, const std::string& analysis_id);

boost::asio::awaitable<std::expected<void, std::string>> revoke_share_link_call(
    const BackendCall& call, const std::string& analysis_id);

// The hosted checkout page's address.
boost::asio::awaitable<std::expected<std::string, std::string>> create_checkout(
    const BackendCall& call);

boost::asio::awaitable<std::expected<DashboardStats, std::string>> fetch_dashboard_stats(
    const BackendCall& call, std::optional<std::string> range);

}  // namespace cq
