/*
 * Applies the jsonfields rules. Each reader finds its key and returns with the field untouched
 * when the key is absent; otherwise it checks the JSON type and throws nlohmann type_error 302
 * through wrongType or outOfRange, or 306 through requireObject. A field is assigned only after
 * every check passes, so a throw leaves it as it was.
 */
#include "common/JsonFields.h"

#include <limits>

namespace jsonfields {

namespace {

[[noreturn]] void wrongType(const char* expected, const json& value) {
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                   nullptr);
}

[[noreturn]] void outOfRange() {
    throw json::type_error::create(302, "type must be number in 32-bit integer range, but is out of range",
                                   nullptr);
}

}  // namespace

void requireObject(const json& value) {
    if (!value.is_object()) {
        throw json::type_error::create(306, std::string("cannot use value() with ") + value.type_name(), nullptr);
    }
}

const json& requireArray(const json& value) {
    if (!value.is_array()) wrongType("array", value);
    return value;
}

int32_t toInt32(const json& value) {
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer: {
            auto n = value.get<int64_t>();
            if (n < lo || n > hi) outOfRange();
            return static_cast<int32_t>(n);
        }
        case json::value_t::number_unsigned: {
            auto n = value.get<uint64_t>();
            // An unsigned value needs only an upper bound; 4294967295 is refused here rather than
            // wrapping to -1.
            if (n > static_cast<uint64_t>(hi)) outOfRange();
            return static_cast<int32_t>(n);
        }
        case json::value_t::number_float: {
            // Checked before the cast: converting an out-of-range double is undefined.
            auto d = value.get<double>();
            // The open bounds one past each end let fractions that truncate into range through:
            // 2147483647.5 gives 2147483647 and -2147483648.9 gives -2147483648, while
            // 2147483648.0 is refused. NaN fails both comparisons, so the negation refuses it too.
            if (!(d > static_cast<double>(lo) - 1.0 && d < static_cast<double>(hi) + 1.0)) outOfRange();
            return static_cast<int32_t>(d);
        }
        default:
            // Strings, null, arrays and objects end here: "5" throws "type must be number, but is
            // string".
            wrongType("number", value);
    }
}

void readString(const json& object, const char* key, std::string& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_string()) wrongType("string", *it);
    field = it->get<std::string>();
}

void readInt32(const json& object, const char* key, int32_t& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    field = toInt32(*it);
}

void readOptionalString(const json& object, const char* key, std::optional<std::string>& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    // Only the optional readers take null, and they take it as clearing the field; readString
    // refuses null as a wrong type.
    if (it->is_null()) {
        field.reset();
        return;
    }
    if (!it->is_string()) wrongType("string", *it);
    field = it->get<std::string>();
}

void readOptionalBool(const json& object, const char* key, std::optional<bool>& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_null()) {
        field.reset();
        return;
    }
    if (!it->is_boolean()) wrongType("boolean", *it);
    field = it->get<bool>();
}

void readStringList(const json& object, const char* key, std::vector<std::string>& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    // The list is built aside, so an element that throws part way through leaves the previous
    // field intact.
    std::vector<std::string> out;
    out.reserve(requireArray(*it).size());
    for (const auto& element : *it) {
        if (!element.is_string()) wrongType("string", element);
        out.push_back(element.get<std::string>());
    }
    field = std::move(out);
}

}  // namespace jsonfields
