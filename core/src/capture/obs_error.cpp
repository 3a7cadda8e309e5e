/*
 * Builds and renders ObsError values. make sets a kind and its debugging cause, and request_failed
 * sets a refused request's status code and comment. text gives the client's English message for
 * each kind, using request_status_name to name a status code. obs_error_text gives the message
 * shown to the user.
 */
#include "capture/obs_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace cq {

// Only kind and cause are set; code, comment, versions and RPC numbers keep their defaults, so
// this suits the kinds whose text uses none of them.
ObsError ObsError::make(ObsErrorKind kind, std::string cause) {
    ObsError e;
    e.kind = kind;
    e.cause = std::move(cause);
    return e;
}

// The kind is fixed to RequestFailed and cause stays empty; the comment is kept on the error but
// text() never shows it.
ObsError ObsError::request_failed(std::uint16_t code, std::optional<std::string> comment) {
    ObsError e;
    e.kind = ObsErrorKind::RequestFailed;
    e.code = code;
    e.comment = std::move(comment);
    return e;
}

// Any code outside the table gives nothing, for example 208 or 999, and callers then show the bare
// number.
std::optional<std::string> request_status_name(std::uint16_t code) {
    switch (code) {
        case 0:
            return "Unknown";
        case 10:
            return "NoError";
        case 100:
            return "Success";
        case 203:
            return "MissingRequestType";
        case 204:
            return "UnknownRequestType";
        case 205:
            return "GenericError";
        case 206:
            return "UnsupportedRequestBatchExecutionType";
        case 207:
            return "NotReady";
        case 300:
            return "MissingRequestField";
        case 301:
            return "MissingRequestData";
        case 400:
            return "InvalidRequestField";
        case 401:
            return "InvalidRequestFieldType";
        case 402:
            return "RequestFieldOutOfRange";
        case 403:
            return "RequestFieldEmpty";
        case 404:
            return "TooManyRequestFields";
        case 500:
            return "OutputRunning";
        case 501:
            return "OutputNotRunning";
        case 502:
            return "OutputPaused";
        case 503:
            return "OutputNotPaused";
        case 504:
            return "OutputDisabled";
        case 505:
            return "StudioModeActive";
        case 506:
            return "StudioModeNotActive";
        case 600:
            return "ResourceNotFound";
        case 601:
            return "ResourceAlreadyExists";
        case 602:
            return "InvalidResourceType";
        case 603:
            return "NotEnoughResources";
        case 604:
            return "InvalidResourceState";
        case 605:
            return "InvalidInputKind";
        case 606:
            return "ResourceNotConfigurable";
        case 607:
            return "InvalidFilterKind";
        case 700:
            return "ResourceCreationFailed";
        case 701:
            return "ResourceActionFailed";
        case 702:
            return "RequestProcessingFailed";
        case 703:
            return "CannotAct";
        default:
            return std::nullopt;
    }
}

// Most kinds have fixed text. RequestFailed and the three version kinds format the fields those
// kinds carry, and cause never appears in any of them.
std::string ObsError::text() const {
    switch (kind) {
        case ObsErrorKind::ConnectFailed:
            return "failed to connect to the obs-websocket plugin";
        case ObsErrorKind::ConnectTimedOut:
            return "timeout happened before the connection could be established";
        case ObsErrorKind::HandshakeFailed:
            return "failed to execute the handshake with obs-websocket";
        case ObsErrorKind::NotConnected:
            return "currently not connected to obs-websocket";
        case ObsErrorKind::SerializeFailed:
            return "failed to serialize message";
        case ObsErrorKind::SendFailed:
            return "failed to send message to the obs-websocket plugin";
        case ObsErrorKind::AnswerLost:
            return "send side is closed";
        case ObsErrorKind::AnswerUnreadable:
            return "the response message could not be deserialized";
        case ObsErrorKind::RequestFailed: {
            // A code the table lacks is still a refusal; show its number.
            auto name = request_status_name(code);
            // For example, code 500 gives "API error: OutputRunning" and code 999 gives "API
            // error: 999".
            return fmt::format("API error: {}", name ? *name : std::to_string(code));
        }
        case ObsErrorKind::ObsVersionRejected:
            // With version "29.0.2" and requirement ">=30" this reads "obs studio version 29.0.2
            // doesn't match required >=30".
            return fmt::format("obs studio version {} doesn't match required {}", version,
                               requirement);
        case ObsErrorKind::WebSocketVersionRejected:
            return fmt::format("obs-websocket version {} doesn't match required {}", version,
                               requirement);
        case ObsErrorKind::RpcVersionRejected:
            return fmt::format("RPC version {} requested, but server negotiated version {}",
                               requested_rpc, reported_rpc);
    }
    // Reached only for a value that names no enumerator, such as a cast integer; every named kind
    // returns inside the switch.
    return "unknown OBS error";
}

// Only the four connection kinds get their own message. Every request, transport and version
// failure shares the default one.
std::string obs_error_text(const ObsError& error) {
    switch (error.kind) {
        case ObsErrorKind::ConnectFailed:
            return "no se pudo establecer conexión con OBS";
        case ObsErrorKind::ConnectTimedOut:
            return "OBS no respondió a tiempo";
        case ObsErrorKind::HandshakeFailed:
            return "OBS rechazó la conexión (contraseña o versión incorrecta)";
        case ObsErrorKind::NotConnected:
            return "se perdió la conexión con OBS";
        default:
            return "OBS devolvió un error inesperado";
    }
}

}  // namespace cq
