/*
 * Checks the error-code table and the JSON replies that bean2Json builds from OperationResponse.
 * It covers the table's size, code uniqueness and a sample of codes and messages, then how
 * success, failure, custom messages and payloads are written. It also checks that bytes that are
 * not UTF-8 become U+FFFD rather than throwing, and that ok() depends on the code alone. Payload
 * and its to_json give a response a structured result to serialize.
 */
#include <set>

#include <gtest/gtest.h>

#include "service/core/util/OperationResponse.h"

struct Payload {
    std::string name;
    int count = 0;
};
// The expected text lists "count" before "name", so the output key order does not follow the order
// written here.
void to_json(nlohmann::json& j, const Payload& p) { j = {{"name", p.name}, {"count", p.count}}; }

TEST(ErrorCodeTable, HasAllEntriesWithUniqueCodes) {
    std::set<int32_t> codes;
    // A set drops duplicate codes, so a set size equal to the array size of 32 shows that no two
    // entries share a code.
    for (const auto& e : ErrorCode::ALL) codes.insert(e.code);
    EXPECT_EQ(std::size(ErrorCode::ALL), 32u);
    EXPECT_EQ(codes.size(), 32u);
    struct Case {
        ErrorCodeEntry e;
        int32_t code;
        const char* message;
    } cases[] = {
        {ErrorCode::SUCCESS, 0, "success."},
        {ErrorCode::SYSTEM_INTERNAL_ERROR, -2, "system internal error."},
        {ErrorCode::GRPC_CALL_FAILED, -7, "grpc service call failed, please check the server."},
        {ErrorCode::DB_OPERATION_FAILED, -10, "DB operation failed."},
        {ErrorCode::READ_PROPERTIES_FAILED, -13, "Failed to read properties"},
        {ErrorCode::VPN_CONNECTION_NOT_FOUND, -1100002, "VPN connection not found"},
        {ErrorCode::P2P_ESTABLISH_FAILED, -1100016, "Failed to establish the P2P connection."},
        {ErrorCode::P2P_TIMEOUT, -1100017, "The P2P connection has timed out."},
        {ErrorCode::INVALID_PARAMETER, -1102400, "invalid parameter."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.code, c.code);
        EXPECT_STREQ(c.e.message, c.message);
    }
}

TEST(Bean2Json, Table) {
    EXPECT_EQ(bean2Json(OperationResponse<void>()), R"({"errorCode":0,"message":"success."})");
    EXPECT_EQ(bean2Json(OperationResponse<void>(ErrorCode::INVALID_PARAMETER)),
              R"({"errorCode":-1102400,"message":"invalid parameter."})");
    EXPECT_EQ(bean2Json(makeSuccessResponse("1.0.24")), R"({"errorCode":0,"message":"success.","result":"1.0.24"})");
    // The quote inside "a\"b" must come out escaped in the JSON text.
    EXPECT_EQ(bean2Json(OperationResponse<Payload>::success({"a\"b", 3})),
              R"({"errorCode":0,"message":"success.","result":{"count":3,"name":"a\"b"}})");
    // A failure keeps the default payload under "result".
    EXPECT_EQ(bean2Json(OperationResponse<Payload>(ErrorCode::VPN_CONNECTION_NOT_FOUND)),
              R"({"errorCode":-1100002,"message":"VPN connection not found","result":{"count":0,"name":""}})");
    // Non-ASCII stays raw UTF-8.
    EXPECT_EQ(bean2Json(OperationResponse<void>(-2, "Zugriff verweigert \xC3\xA4")),
              "{\"errorCode\":-2,\"message\":\"Zugriff verweigert \xC3\xA4\"}");
}

// A text that is not UTF-8 (a cloud's device name) keeps the rest of the reply.
TEST(Bean2Json, InvalidUtf8IsWrittenAsReplacementCharacterWithoutThrowing) {
    EXPECT_EQ(bean2Json(OperationResponse<void>(-2, "bad \xFF byte")),
              "{\"errorCode\":-2,\"message\":\"bad \xEF\xBF\xBD byte\"}");
    EXPECT_EQ(bean2Json(OperationResponse<std::string>(0, "success.", "\xC3")),
              "{\"errorCode\":0,\"message\":\"success.\",\"result\":\"\xEF\xBF\xBD\"}");
}

TEST(OperationResponse, SuccessIsExactlyCodeZero) {
    EXPECT_TRUE(OperationResponse<int>::success(5).ok());
    // Code 1 with the success message is still not ok, since ok() reads the code and not the
    // message.
    EXPECT_FALSE(OperationResponse<int>(1, "success.").ok());
    OperationResponse<int> failed(ErrorCode::RESOURCE_BUSY);
    // RESOURCE_BUSY carries -9, and the int payload keeps its default of 0.
    EXPECT_EQ(failed.code, -9);
    EXPECT_EQ(failed.data, 0);
}
