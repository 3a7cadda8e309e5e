#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cq {

// The failure of an OBS connection or of one request.
enum class ObsErrorKind {
    ConnectFailed,
    ConnectTimedOut,
    HandshakeFailed,
    NotConnected,
    SerializeFailed,
    SendFailed,
    AnswerLost,
    AnswerUnreadable,
    RequestFailed,
    ObsVersionRejected,
    WebSocketVersionRejected,
    RpcVersionRejected,
};

struct ObsError {
    ObsErrorKind kind = ObsErrorKind::ConnectFailed;
    // RequestFailed: the request status code and its comment.
    std::uint16_t code = 0;
    std::optional<std::string> comment;
    // Obs/WebSocketVersionRejected: the version found and the requirement ("29.0.2", ">=30").
    std::string version;
    std::string requirement;
    // RpcVersionRejected: what was requested and what the server reported.
    std::uint32_t requested_rpc = 0;
    std::uint32_t reported_rpc = 0;
    // Transport kinds: the underlying cause, for debugging only; never part of the text.
    std::string cause;

    static ObsError make(ObsErrorKind kind, std::string cause = {});
    static ObsError request_failed(std::uint16_t code, std::optional<std::string> comment);

    // The client's own English text of the kind.
    std::string text() const;
};

// The protocol's name of a request status code ("OutputRunning" for 500), if it has one.
std::optional<std::string> request_status_name(std::uint16_t code);

// The Spanish text shown to the user.
std::string obs_error_text(const ObsError& error);

}  // namespace cq
