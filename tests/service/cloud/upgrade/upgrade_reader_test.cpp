// The firmware service's answers read strictly (one wrong member type makes the
// whole answer unreadable), the request bodies written member by member, and
// the check result's JSON without absent members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/cloud/SoftwareUpgradeService.h"

using nlohmann::json;

// The optional fields default to empty, so unreadable cases give only their text and false.
TEST(UpgradeReaders, ValidateAnswerTable) {
    struct Case {
        std::string text;
        bool readable;
        std::optional<std::string> v2 = {}, v1 = {};
        std::optional<int32_t> errorCode = {};
    } cases[] = {
        {R"({"error_code":0,"result":{"serverUrlV2":"https://a","serverUrl":"https://b"}})", true, "https://a",
         "https://b", 0},
        {R"({"result":{"serverUrlV2":null,"serverUrl":"https://b"},"extra":[1]})", true, std::nullopt, "https://b",
         std::nullopt},
        {R"({"error_code":true})", true, std::nullopt, std::nullopt, 1},
        {R"({"error_code":-3.9})", true, std::nullopt, std::nullopt, -3},
        {R"({"error_code":"0"})", false},
        {R"({"error_code":2147483648})", false},
        {R"({"result":[]})", false},
        {R"({"result":{"serverUrl":5}})", false},
        {R"([{"result":{}}])", false},
        {R"("text")", false},
        {"not json", false},
        {"", false},
    };
    // ASSERT stops the test at the first case whose readability is wrong. The following checks
    // then only run on answers that were read.
    for (const auto& c : cases) {
        auto r = parseValidateUrlResponse(c.text);
        ASSERT_EQ(r != nullptr, c.readable) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->error_code, c.errorCode) << c.text;
        // Without a result member, only error_code is compared. Among the readable cases, a JSON
        // true reads as 1 and -3.9 as -3. A string "0", or 2147483648 (one past the int32
        // maximum), makes the whole answer unreadable. A null serverUrlV2 reads as absent.
        if (r->result) {
            EXPECT_EQ(r->result->serverUrlV2, c.v2) << c.text;
            EXPECT_EQ(r->result->serverUrl, c.v1) << c.text;
        }
    }
}

TEST(UpgradeReaders, FirmwareListTable) {
    struct Case {
        std::string text;
        bool readable;
        // The count is only compared when the list is present. "result":{} is readable with no
        // fwList at all.
        size_t items = 0;  // of fwList, when readable and present
    } cases[] = {
        {R"({"error_code":0,"msg":"ok","result":{"fwList":[{"fwVer":"1.0.24","fwType":1,"fwLocation":false}]}})", true,
         1},
        {R"({"result":{"fwList":[]}})", true, 0},
        {R"({"result":{}})", true, 0},
        {R"({"result":{"fwList":[{"isBeta":true}]}})", false},
        {R"({"result":{"fwList":[{"fwType":"1"}]}})", false},
        {R"({"result":{"fwList":[{"fwVer":1.5}]}})", false},
        {R"({"result":{"fwList":["1.0.24"]}})", false},
        {R"({"result":{"fwList":{"fwVer":"1"}}})", false},
        {R"({"msg":7})", false},
        {R"({"result":"x"})", false},
    };
    // One item with a member of the wrong type, such as isBeta as a boolean, fwType as a string or
    // fwVer as a number, rejects the whole answer. So does a list of strings or an object in place
    // of the list.
    for (const auto& c : cases) {
        auto r = parseFirewareInfoListResponse(c.text);
        ASSERT_EQ(r != nullptr, c.readable) << c.text;
        if (r && r->fwList) {
            EXPECT_EQ(r->fwList->size(), c.items) << c.text;
        }
    }
    // Numbers are truncated into integer members: fwType 2.7 reads as 2 and fwLocation true as 1.
    // A null fwTitle reads as absent, and with no error_code member that stays absent too.
    auto r = parseFirewareInfoListResponse(
        R"({"result":{"fwList":[{"fwVer":"1.0.24","fwMd5":"AB","fwType":2.7,"fwLocation":true,"fwTitle":null}]}})");
    ASSERT_TRUE(r && r->fwList);
    const FirmwareInfo& f = r->fwList->front();
    EXPECT_EQ(f.fwVer, "1.0.24");
    EXPECT_EQ(f.fwMd5, "AB");
    EXPECT_EQ(f.fwType, 2);
    EXPECT_EQ(f.fwLocation, 1);
    EXPECT_FALSE(f.fwTitle);
    EXPECT_FALSE(r->error_code);
}

// Members come out in a fixed order that is not alphabetical (deviceType before fwVer before
// deviceMac). Empty strings are written, and only absent members are left out, so a default
// DeviceInfo gives "{}".
TEST(UpgradeWriters, BodiesKeepMemberOrderAndSkipAbsentMembers) {
    DeviceInfo d;
    d.deviceType = "T";
    d.fwVer = "";
    d.deviceMac = "default";
    EXPECT_EQ(bean2Json(d), R"({"deviceType":"T","fwVer":"","deviceMac":"default"})");
    EXPECT_EQ(bean2Json(DeviceInfo{}), "{}");

    // An empty queryList is still written as [], unlike the absent optional members. The optional
    // bizId follows the list once it is set.
    FirmwareListRequest req;
    EXPECT_EQ(bean2Json(req), R"({"queryList":[]})");
    FirmwareQuery q;
    q.hwId = "H";
    q.oemId = "O";
    q.currentFwVer = "1.0.23";
    q.fwId = "";
    q.locale = "en_US";
    req.queryList.push_back(q);
    req.bizId = "xxx";
    EXPECT_EQ(bean2Json(req),
              R"({"queryList":[{"hwId":"H","oemId":"O","currentFwVer":"1.0.23","fwId":"","locale":"en_US"}],"bizId":"xxx"})");
}

// With only currentVersion set, the result holds that one member. Once set, false and "" are
// written like any other value. The expected order of the result members is alphabetical.
TEST(UpgradeWriters, CheckReplyLeavesAbsentFieldsOut) {
    UpgradeInfo info;
    info.currentVersion = "1.0.23";
    EXPECT_EQ(bean2Json(OperationResponse<UpgradeInfo>::success(info)),
              R"({"errorCode":0,"message":"success.","result":{"currentVersion":"1.0.23"}})");
    info.latestVersion = "1.0.24";
    info.releaseLog = "";
    info.needUpgrade = true;
    info.hasDownload = false;
    EXPECT_EQ(bean2Json(OperationResponse<UpgradeInfo>::success(info)),
              R"({"errorCode":0,"message":"success.","result":{"currentVersion":"1.0.23","hasDownload":false,)"
              R"("latestVersion":"1.0.24","needUpgrade":true,"releaseLog":""}})");
}

// Before any check, the latest version equals the version built into the program, and the MD5 and
// download address are empty.
TEST(UpgradeState, BeforeAnyCheckTheLatestVersionIsTheRunningOne) {
    UpgradeState state;
    EXPECT_EQ(state.latestVersion(), QUON_VERSION);
    EXPECT_EQ(state.installerMd5(), "");
    EXPECT_EQ(state.downloadUrl(), "");
}
