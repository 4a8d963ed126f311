#pragma once
// Reading record fields from a parsed JSON object, one rule for every record
// that crosses the peer link or comes from the cloud:
//  - the value must be an object, else type_error 306 "cannot use value() with <type>";
//  - a missing key leaves the field as it is (the record's default);
//  - a present key must hold the field's type, else type_error 302
//    "type must be <type>, but is <type>"; null is accepted only by optional fields.
// Unknown keys are ignored. Nothing is checked beyond the type.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jsonfields {

using json = nlohmann::json;

void requireObject(const json& value);

// A number as a 32-bit integer: the fraction of a floating-point number is cut
// off, a boolean counts as 0 or 1. A value outside the 32-bit range is refused
// with type_error 302 rather than wrapped, so a huge code never reads as success.
int32_t toInt32(const json& value);

void readString(const json& object, const char* key, std::string& field);
void readInt32(const json& object, const char* key, int32_t& field);
void readOptionalString(const json& object, const char* key, std::optional<std::string>& field);
void readOptionalBool(const json& object, const char* key, std::optional<bool>& field);
void readStringList(const json& object, const char* key, std::vector<std::string>& field);

// Present values must be arrays; used by the list readers below.
const json& requireArray(const json& value);

// A nested record: present means an object, read by the record's from_json.
template <typename Record>
void readRecord(const json& object, const char* key, Record& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    requireObject(*it);
    from_json(*it, field);
}

template <typename Record>
std::vector<Record> readRecordArray(const json& array) {
    std::vector<Record> out;
    out.reserve(requireArray(array).size());
    for (const auto& element : array) {
        Record record{};
        requireObject(element);
        from_json(element, record);
        out.push_back(std::move(record));
    }
    return out;
}

template <typename Record>
void readRecordList(const json& object, const char* key, std::vector<Record>& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    field = readRecordArray<Record>(*it);
}

// Optional list: a present null means absent.
template <typename Record>
void readOptionalRecordList(const json& object, const char* key, std::optional<std::vector<Record>>& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_null()) {
        field.reset();
        return;
    }
    field = readRecordArray<Record>(*it);
}

}  // namespace jsonfields
