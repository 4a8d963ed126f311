/*
 * OperationResponse carries a code, a message and an optional payload; code 0 means success, and
 * an ErrorCodeEntry converts implicitly into a response with its code and message. bean2Json
 * writes a response as the JSON reply with errorCode, message and, except over void, result.
 * dumpReply retries a dump that failed on invalid UTF-8 with replacement characters.
 */
#pragma once
// Result of every service operation and cloud call, and its JSON reply form.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"

// Entries are constexpr, so they can fill constant initialisers and the ALL table.
struct ErrorCodeEntry {
    int32_t code;
    const char* message;
};

// The program-wide table of codes and messages, sent to the web application as
// they stand.
namespace ErrorCode {
// Only SUCCESS has code 0, which is what ok() tests.
inline constexpr ErrorCodeEntry SUCCESS{0, "success."};
inline constexpr ErrorCodeEntry GENERAL_ERROR{-1, "general error."};
inline constexpr ErrorCodeEntry SYSTEM_INTERNAL_ERROR{-2, "system internal error."};
inline constexpr ErrorCodeEntry DATA_NOT_EXISTS{-3, "data not exists."};
inline constexpr ErrorCodeEntry DATA_ALREADY_EXISTS{-4, "data already exists."};
inline constexpr ErrorCodeEntry DATA_ALREADY_USED{-5, "data already used."};
inline constexpr ErrorCodeEntry DATA_UPDATE_ERROR{-6, "data update error."};
inline constexpr ErrorCodeEntry GRPC_CALL_FAILED{-7, "grpc service call failed, please check the server."};
inline constexpr ErrorCodeEntry METHOD_NOT_AVAILABLE{-8, "The method does not exist or is not available."};
inline constexpr ErrorCodeEntry RESOURCE_BUSY{-9, "resource is busy, please try again."};
inline constexpr ErrorCodeEntry DB_OPERATION_FAILED{-10, "DB operation failed."};
inline constexpr ErrorCodeEntry PASSTHROUGH_ERROR{-11, "passthrough error."};
inline constexpr ErrorCodeEntry TIME_ZONE_SYNC_FAILED{-12, "Failed to synchronize time zone"};
inline constexpr ErrorCodeEntry READ_PROPERTIES_FAILED{-13, "Failed to read properties"};
// From here the codes run downward by one from -1100001; INVALID_PARAMETER stands apart at
// -1102400.
inline constexpr ErrorCodeEntry NO_CLIENT_CREDENTIALS{-1100001, "No client credentials found"};
inline constexpr ErrorCodeEntry VPN_CONNECTION_NOT_FOUND{-1100002, "VPN connection not found"};
inline constexpr ErrorCodeEntry P2P_CONNECT_FAILED{-1100003, "P2P connect failed"};
inline constexpr ErrorCodeEntry WIREGUARD_START_FAILED{-1100004, "WireGuard start failed"};
inline constexpr ErrorCodeEntry NO_WIREGUARD_CONFIG{-1100005, "No WireGuard config received"};
inline constexpr ErrorCodeEntry TUNNEL_CHECK_FAILED{-1100006, "Tunnel connectivity check failed"};
inline constexpr ErrorCodeEntry VPN_DISCONNECT_FAILED{-1100007, "VPN disconnect failed"};
inline constexpr ErrorCodeEntry VPN_DELETE_FAILED{-1100008, "VPN delete failed"};
inline constexpr ErrorCodeEntry INVALID_OUTBOUND_MODE{-1100009, "Invalid outbound mode"};
inline constexpr ErrorCodeEntry SAVE_OUTBOUND_MODE_FAILED{-1100010, "Failed to save outbound mode"};
inline constexpr ErrorCodeEntry COPY_LOGS_FAILED{-1100011, "Failed to copy logs"};
inline constexpr ErrorCodeEntry AUTO_BOOT_FAILED{-1100012, "Auto Boot failed"};
inline constexpr ErrorCodeEntry HTTP_CLIENT_CREATE_FAILED{-1100013, "Failed to create HTTP client"};
inline constexpr ErrorCodeEntry REQUEST_TIMEOUT{-1100014, "Request timeout"};
inline constexpr ErrorCodeEntry CONFIG_PENDING{-1100015, "Config pending"};
inline constexpr ErrorCodeEntry P2P_ESTABLISH_FAILED{-1100016, "Failed to establish the P2P connection."};
inline constexpr ErrorCodeEntry P2P_TIMEOUT{-1100017, "The P2P connection has timed out."};
inline constexpr ErrorCodeEntry INVALID_PARAMETER{-1102400, "invalid parameter."};

// All 32 entries, in table order.
inline constexpr ErrorCodeEntry ALL[] = {
    SUCCESS, GENERAL_ERROR, SYSTEM_INTERNAL_ERROR, DATA_NOT_EXISTS, DATA_ALREADY_EXISTS, DATA_ALREADY_USED,
    DATA_UPDATE_ERROR, GRPC_CALL_FAILED, METHOD_NOT_AVAILABLE, RESOURCE_BUSY, DB_OPERATION_FAILED,
    PASSTHROUGH_ERROR, TIME_ZONE_SYNC_FAILED, READ_PROPERTIES_FAILED, NO_CLIENT_CREDENTIALS,
    VPN_CONNECTION_NOT_FOUND, P2P_CONNECT_FAILED, WIREGUARD_START_FAILED, NO_WIREGUARD_CONFIG,
    TUNNEL_CHECK_FAILED, VPN_DISCONNECT_FAILED, VPN_DELETE_FAILED, INVALID_OUTBOUND_MODE,
    SAVE_OUTBOUND_MODE_FAILED, COPY_LOGS_FAILED, AUTO_BOOT_FAILED, HTTP_CLIENT_CREATE_FAILED, REQUEST_TIMEOUT,
    CONFIG_PENDING, P2P_ESTABLISH_FAILED, P2P_TIMEOUT, INVALID_PARAMETER};
}  // namespace ErrorCode

// A result to be answered or checked: dropping one is a compiler warning.
template <typename T>
struct [[nodiscard]] OperationResponse {
    // The defaults describe a success with default data, so a default-constructed response is
    // ok().
    int32_t code = 0;
    std::string message = ErrorCode::SUCCESS.message;
    // T must be default-constructible and, for bean2Json, convertible to nlohmann::json.
    T data{};

    OperationResponse() = default;
    // The code is not checked against the table, and ok() looks only at the code, so any nonzero
    // value counts as failure.
    OperationResponse(int32_t c, std::string m, T d = T{}) : code(c), message(std::move(m)), data(std::move(d)) {}
    // The implicit conversion lets a function returning OperationResponse<T> write "return
    // ErrorCode::X;" with data left at T{}; converting SUCCESS gives an ok response.
    OperationResponse(const ErrorCodeEntry& e) : code(e.code), message(e.message) {}  // NOLINT: failure from an entry

    // Always code 0 with the success message, whatever the payload.
    static OperationResponse success(T d) { return OperationResponse(0, ErrorCode::SUCCESS.message, std::move(d)); }
    bool ok() const { return code == 0; }
};

// A specialisation is needed because a data member of type void cannot exist.
template <>
struct [[nodiscard]] OperationResponse<void> {
    int32_t code = 0;
    std::string message = ErrorCode::SUCCESS.message;

    OperationResponse() = default;
    OperationResponse(int32_t c, std::string m) : code(c), message(std::move(m)) {}
    OperationResponse(const ErrorCodeEntry& e) : code(e.code), message(e.message) {}  // NOLINT: failure from an entry

    // Equal to a default-constructed response.
    static OperationResponse success() { return OperationResponse(); }
    bool ok() const { return code == 0; }
};

// Shorthand for string payloads, always a success.
inline OperationResponse<std::string> makeSuccessResponse(std::string data) {
    return OperationResponse<std::string>::success(std::move(data));
}

namespace detail {
// Compact, raw UTF-8. Bytes that are not valid UTF-8 (a cloud text such as a
// device name) are written as U+FFFD with one log line, so one bad name does
// not empty the whole reply.
inline std::string dumpReply(const nlohmann::json& j) {
    try {
        // The default strict error handler throws type_error on invalid UTF-8, which is caught
        // below.
        return j.dump();
    } catch (const nlohmann::json::type_error& e) {
        QLOG_WARNING << safeFormat("[VPN] bean2Json: invalid UTF-8 written as U+FFFD: {}", e.what());
        // An indent of -1 keeps the text compact, false leaves non-ASCII as raw UTF-8, and replace
        // writes U+FFFD for each invalid sequence; anything this dump throws reaches bean2Json's
        // catch.
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}
}  // namespace detail

// The reply text {"errorCode","message","result"} (no "result" over void).
// Never throws; a failure other than invalid UTF-8 gives an empty reply and a
// critical log line.
template <typename T>
std::string bean2Json(const OperationResponse<T>& response) {
    try {
        nlohmann::json j;
        j["errorCode"] = response.code;
        j["message"] = response.message;
        // Converting T to JSON may throw, which is caught below with the other exceptions.
        j["result"] = response.data;
        return detail::dumpReply(j);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] bean2Json error : {}", e.what());
        // On failure the caller gets an empty string as the reply text.
        return {};
    }
}

// A non-template overload, so it is chosen for void responses and writes no "result" key.
inline std::string bean2Json(const OperationResponse<void>& response) {
    try {
        nlohmann::json j;
        j["errorCode"] = response.code;
        j["message"] = response.message;
        return detail::dumpReply(j);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] bean2Json error : {}", e.what());
        return {};
    }
}
