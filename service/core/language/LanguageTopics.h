#pragma once
// The language topics of the hub: "/topic/vpn/setLanguage" stores and
// announces a new language, "/topic/vpn/getLanguage" answers the stored one,
// and a new subscriber of "/topic/vpn/setLanguage" makes the stored language
// be pushed to every JSON-mode subscriber. Also the start-up step that takes
// over the installer's language choice.
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/LocalApi.h"
#include "service/core/web/WebSocket.h"

class Database;
class LanguageConfig;
class WebsocketContext;

class LanguageTopics {
public:
    using Connection = web::websocket::Connection;

    LanguageTopics(Database& db, LanguageConfig& language, WebsocketContext& hub);
    LanguageTopics(const LanguageTopics&) = delete;
    LanguageTopics& operator=(const LanguageTopics&) = delete;

    // Registers the two topics and the subscription push on the hub; before
    // the servers run.
    void registerTopics();

    // {"language": code}: stored, made current, pushed to the topic's
    // subscribers, then answered. Always answers.
    void handleSetLanguageMsg(Connection& conn, const nlohmann::json& message);
    // The stored language, "en_US" when none is.
    void handleGetLanguageMsg(Connection& conn);
    // The stored language to every JSON-mode subscriber of
    // "/topic/vpn/setLanguage"; nothing when none is stored.
    void sendLanguageToSubscribers();

private:
    Database& db_;
    LanguageConfig& language_;
    WebsocketContext& hub_;
};
