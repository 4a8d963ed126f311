/*
 * Wires the language topics to the hub, with each handler reading or writing the language through
 * the database. Only a language that was saved becomes current and is published. Requests are
 * answered on their own topic with errorCode 0 or 1, and exceptions are logged and answered as an
 * internal error. The subscription hook pushes the stored language when a subscriber joins.
 */
#include "service/core/language/LanguageTopics.h"

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/LanguageConfig.h"
#include "service/core/db/Database.h"
#include "service/core/hub/HubReplies.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"

using nlohmann::json;
using hub::codeMessage;
using hub::topicReply;

LanguageTopics::LanguageTopics(Database& db, LanguageConfig& language, WebsocketContext& hub)
    : db_(db), language_(language), hub_(hub) {}

void LanguageTopics::registerTopics() {
    hub_.handleMessage(kSetLanguageTopic,
                       [this](Connection& conn, const json& message) { handleSetLanguageMsg(conn, message); });
    hub_.handleMessage(kGetLanguageTopic, [this](Connection& conn, const json&) { handleGetLanguageMsg(conn); });
    hub_.onSubscribe(kSetLanguageTopic, [this] { sendLanguageToSubscribers(); });
}

void LanguageTopics::handleSetLanguageMsg(Connection& conn, const json& message) {
    try {
        auto data = message.find("data");
        // data must be an object with a "language" key; otherwise the request is answered with
        // code 1 without touching the database.
        if (data == message.end() || !data->is_object() || !data->contains("language")) {
            conn.sendText(topicReply(kSetLanguageTopic, codeMessage("errorCode", 1, "Missing language field")));
            return;
        }
        // A non-string language makes get throw, which the catch answers as an internal error.
        const std::string language = data->at("language").get<std::string>();
        // The database write comes first, so the current language and the broadcast change only
        // once the choice is stored.
        if (!db_.setLanguage(language)) {
            conn.sendText(topicReply(kSetLanguageTopic, codeMessage("errorCode", 1, "Failed to save language")));
            return;
        }
        language_.setCurrentLanguage(language);
        hub_.publish(kSetLanguageTopic, toJsonText(json{{"language", language}}));
        conn.sendText(topicReply(kSetLanguageTopic, codeMessage("errorCode", 0, "success")));
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in handleSetLanguageMsg: " << e.what();
        conn.sendText(topicReply(kSetLanguageTopic, codeMessage("errorCode", 1, "Internal error")));
    }
}

void LanguageTopics::handleGetLanguageMsg(Connection& conn) {
    try {
        // With no stored language, "en_US" is answered without being stored.
        std::string language = db_.getLanguage().value_or("en_US");
        json data = codeMessage("errorCode", 0, "success");
        data["language"] = language;
        conn.sendText(topicReply(kGetLanguageTopic, std::move(data)));
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in handleGetLanguageMsg: " << e.what();
        conn.sendText(topicReply(kGetLanguageTopic, codeMessage("errorCode", 1, "Internal error")));
    }
}

// The language is read before the hub mutex is taken.
void LanguageTopics::sendLanguageToSubscribers() {
    try {
        auto language = db_.getLanguage();
        if (!language) return;
        hub_.publishToJsonSubscribers(kSetLanguageTopic, toJsonText(json{{"language", *language}}));
        QLOG_INFO << "Language pushed to subscribers: " << *language;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in sendLanguageToSubscribers: " << e.what();
    }
}
