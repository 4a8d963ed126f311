#pragma once
// Replies that the modules answering a hub topic send on the asking connection.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"

namespace hub {

// {"data":<data>,"topic":<topic>}
inline std::string topicReply(const std::string& topic, nlohmann::json data) {
    nlohmann::json message = nlohmann::json::object();
    message["data"] = std::move(data);
    message["topic"] = topic;
    return toJsonText(message);
}

// {<codeKey>:<code>,"message":<text>}
inline nlohmann::json codeMessage(const char* codeKey, int code, const char* text) {
    nlohmann::json data = nlohmann::json::object();
    data[codeKey] = code;
    data["message"] = text;
    return data;
}

}  // namespace hub
