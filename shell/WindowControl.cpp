/*
 * Implements the quonWindowControl dispatch: a fixed table maps names to ids, and each action is a
 * two-step exchange. First a property read stores the member's id in remembered_, then a call of
 * the Default member runs that id against WindowActions. handleMessage replays this exchange for
 * one JSON message from the page script: it parses the text, looks up the name, converts the
 * arguments, does the property read and then the default call. remembered_ is the only state kept
 * between calls, so each default-member call needs a property read before it.
 */
#include "shell/WindowControl.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>

#include "common/Integers.h"

namespace desktop {

namespace {

struct Member {
    const char* name;
    int32_t id;
};
// Names match exactly, and the ids are MemberId values, so this table and the enum must change
// together.
constexpr Member kMembers[] = {
    {"minimize", WindowControl::Minimize},   {"maximize", WindowControl::Maximize},
    {"close", WindowControl::Close},         {"startDrag", WindowControl::StartDrag},
    {"startResize", WindowControl::StartResize},
};

// A decimal text as an integer the way the C library reads one: leading white
// space, a sign, digits up to the first other character; 0 when there are
// none, and when no int holds the number (far outside any edge).
int textToInt(std::string_view text) { return parseLeadingInteger<int>(text, " \t\n\v\f\r").value_or(0); }

// JSON integers become int32_t when they fit and double otherwise (3000000000 becomes 3e9, which
// edgeArgument then rejects); booleans, null, arrays and objects become Other.
WindowControl::Argument fromJson(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto u = v.get<uint64_t>();
            if (u <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(u);
            return static_cast<double>(u);
        }
        auto i = v.get<int64_t>();
        if (i >= INT32_MIN && i <= INT32_MAX) return static_cast<int32_t>(i);
        return static_cast<double>(i);
    }
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return WindowControl::Other{};
}

}  // namespace

DispatchCode WindowControl::getIDsOfNames(const std::vector<std::string>& names, std::vector<int32_t>& ids) const {
    // resize fills only new slots with -1, so later names keep -1 after an unknown one, and
    // entries already in a reused vector stay.
    ids.resize(names.size(), -1);
    for (size_t i = 0; i < names.size(); ++i) {
        bool found = false;
        for (const Member& m : kMembers) {
            if (names[i] == m.name) {
                ids[i] = m.id;
                found = true;
                break;
            }
        }
        if (!found) return DispatchCode::UnknownName;
    }
    return DispatchCode::Ok;
}

int WindowControl::edgeArgument(const Argument& arg) {
    if (auto* i = std::get_if<int32_t>(&arg)) return *i;
    if (auto* d = std::get_if<double>(&arg)) {
        // Truncated; a value no int can hold names no edge.
        if (!std::isfinite(*d) || *d >= 2147483648.0 || *d <= -2147483649.0) return 0;
        // For example, 8.7 gives 8 (bottom-right), while -0.5 gives 0, which startResize then
        // ignores.
        return static_cast<int>(std::trunc(*d));
    }
    // A text such as " 4px" gives 4; a text with no leading digits gives 0.
    if (auto* s = std::get_if<std::string>(&arg)) return textToInt(*s);
    return 0;
}

DispatchCode WindowControl::invoke(int32_t member, CallKind kind, const std::vector<Argument>& args, bool wantsResult,
                                   bool* returnsSelf) {
    // Cleared first, so no failing path leaves the caller's flag set from an earlier call.
    if (returnsSelf) *returnsSelf = false;
    // The id is stored without a check; an unknown one fails only at the later default call. A
    // read without wantsResult, like any PropertyPut, ends in MemberNotFound.
    if (kind == CallKind::PropertyGet && wantsResult) {
        remembered_ = member;
        if (returnsSelf) *returnsSelf = true;
        return DispatchCode::Ok;
    }
    if (kind != CallKind::Method) return DispatchCode::MemberNotFound;
    // A default call with nothing remembered (-1) reaches MemberNotFound; a direct call with a
    // real id runs that member and still clears remembered_.
    if (member == Default) member = remembered_;
    switch (member) {
    case Minimize:
        window_.minimize();
        break;
    case Maximize:
        // When the state cannot be read, the toggle does nothing.
        if (auto maximized = window_.isMaximized()) {
            if (*maximized) window_.restore();
            else window_.maximize();
        }
        break;
    case Close:
        window_.close();
        break;
    case StartDrag:
        window_.startMove();
        break;
    case StartResize:
        // A missing argument or an edge outside 1..8 does nothing, yet still returns Ok and clears
        // the remembered id.
        if (!args.empty()) {
            int edge = edgeArgument(args.front());
            if (edge >= EdgeLeft && edge <= EdgeBottomRight) window_.startResize(edge);
        }
        break;
    default:
        return DispatchCode::MemberNotFound;  // the remembered id stays
    }
    remembered_ = -1;
    return DispatchCode::Ok;
}

DispatchCode WindowControl::handleMessage(const std::string& json) {
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object and so gives UnknownName.
    nlohmann::json msg = nlohmann::json::parse(json, nullptr, false);
    if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) return DispatchCode::UnknownName;
    std::vector<int32_t> ids;
    DispatchCode code = getIDsOfNames({msg["name"].get<std::string>()}, ids);
    if (code != DispatchCode::Ok) return code;
    std::vector<Argument> args;
    // Missing or non-array args give no arguments.
    if (auto it = msg.find("args"); it != msg.end() && it->is_array())
        for (const auto& a : *it) args.push_back(fromJson(a));
    bool self = false;
    // Trace: {"name":"startResize","args":[8]} looks up id 5, the read stores 5, and the default
    // call runs startResize(8).
    code = invoke(ids.front(), CallKind::PropertyGet, {}, true, &self);
    if (code != DispatchCode::Ok) return code;
    return invoke(Default, CallKind::Method, args, false);
}

}  // namespace desktop
