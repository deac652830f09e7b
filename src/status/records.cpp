/*
 * Decodes and encodes the status program's records: the View sent between processes, the settings
 * file and the sync status file, plus text helpers for logs. Each record has a constexpr table of
 * fields, each a key and a reader, and `read_record` walks that table. A JSON array is matched to
 * the table by position, and an object by key. The parsers first run `parse_json` with repeated
 * keys refused, then decode. Enum names live in arrays whose positions are the enum values, so the
 * same order serves reading and writing.
 */
#include "status/records.h"

#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace velmora {

namespace {

// Position i is the Phase whose value is i: `read_enum` casts the index back and `phase_json_name`
// indexes by the enum, so reordering entries changes what every record means.
constexpr std::array<std::string_view, 8> phase_names{"setting_up",   "approving",     "connecting",    "connected",
                                                      "reconnecting", "not_connected", "disconnecting", "stopped"};
// Indexed by the same Phase values as `phase_names`, so it must keep the same order.
constexpr std::array<std::string_view, 8> phase_debug_names{
    "SettingUp", "Approving", "Connecting", "Connected", "Reconnecting", "NotConnected", "Disconnecting", "Stopped"};
// Positions match UpdateState values the same way as `phase_names` does for Phase.
constexpr std::array<std::string_view, 6> update_names{"idle", "checking", "up_to_date", "ready", "manual", "failed"};

// A record field's reader: false when the value breaks the input rules.
template <typename R>
struct Field {
    // Used only for objects; in an array the field's place in its table stands in for the key.
    std::string_view key;
    // A plain function pointer keeps the tables constexpr; the captureless lambdas in them convert
    // to it.
    bool (*read)(const Json& value, R& record);
};

// On a wrong type `out` is left as it was and false stops the whole record.
bool read_text(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}
// Null clears the value, while an absent key (skipped by `read_record`) keeps whatever the record
// held.
bool read_optional_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}
bool read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

// A string holding one of `names`, or an object whose only key is such a name
// and whose value is null.
template <typename E, size_t N>
bool read_enum(const Json& v, const std::array<std::string_view, N>& names, E& out) {
    // `name` points either at `v` itself or at a copy of the object's single key.
    const Json* name = &v;
    Json key;
    if (v.is_object()) {
        // {"connected": null} is accepted; {"connected": 1} or an object with two keys is refused.
        if (v.size() != 1 || !v.begin().value().is_null()) return false;
        key = v.begin().key();
        name = &key;
    }
    if (!name->is_string()) return false;
    const auto& text = name->get_ref<const std::string&>();
    // `out` is written only on a match, so an unknown name leaves it unchanged.
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == text) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

// Decodes `value` into `record` by the shared rules. `exact_array` demands an
// array of exactly as many elements as fields; otherwise missing trailing
// elements keep their defaults. `required` keys must be present in an object.
template <typename R>
bool read_record(const Json& value, std::span<const Field<R>> fields, R& record, bool exact_array,
                 std::span<const std::string_view> required) {
    // Positional form: with four fields, an array of 2 fills the first two and leaves the rest at
    // their defaults unless `exact_array`; an array of 5 is always refused.
    if (value.is_array()) {
        if (value.size() > fields.size()) return false;
        if (exact_array && value.size() != fields.size()) return false;
        for (size_t i = 0; i < value.size(); ++i)
            if (!fields[i].read(value[i], record)) return false;
        return true;
    }
    // Null, numbers, strings and booleans are never a record.
    if (!value.is_object()) return false;
    // Required keys are checked before any field is read, so a missing one fails even if every
    // present value is valid.
    for (std::string_view key : required)
        if (!value.contains(key)) return false;
    // Fields are read in table order; keys the table does not name are ignored.
    for (const auto& field : fields) {
        auto it = value.find(field.key);
        if (it != value.end() && !field.read(*it, record)) return false;
    }
    return true;
}

bool read_agent(const Json& v, Agent& agent);

constexpr std::array<Field<Agent>, 3> agent_fields{{
    {"id", [](const Json& v, Agent& r) { return read_text(v, r.id); }},
    {"name", [](const Json& v, Agent& r) { return read_text(v, r.name); }},
    {"working", [](const Json& v, Agent& r) { return read_bool(v, r.working); }},
}};
// With `exact_array` also set for agents, the array form must likewise give all three.
constexpr std::array<std::string_view, 3> agent_required{"id", "name", "working"};

bool read_agent(const Json& v, Agent& agent) {
    return read_record<Agent>(v, agent_fields, agent, true, agent_required);
}

// No required keys and no exact array, so {} decodes to a default View.
constexpr std::array<Field<View>, 17> view_fields{{
    {"phase", [](const Json& v, View& r) { return read_enum(v, phase_names, r.phase); }},
    {"detail", [](const Json& v, View& r) { return read_optional_text(v, r.detail); }},
    {"percent",
     [](const Json& v, View& r) {
         if (v.is_null()) {
             r.percent.reset();
             return true;
         }
         // Parsed non-negative integers arrive as unsigned: 50 gives 50, 300 is refused.
         if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) {
             r.percent = static_cast<std::uint8_t>(v.get<std::uint64_t>());
             return true;
         }
         // Covers signed integers, where only 0 to 255 pass; floats such as 50.0 fail both tests
         // and are refused.
         if (v.is_number_integer() && !v.is_number_unsigned()) {
             const auto n = v.get<std::int64_t>();
             if (n < 0 || n > 255) return false;
             r.percent = static_cast<std::uint8_t>(n);
             return true;
         }
         return false;
     }},
    {"computer", [](const Json& v, View& r) { return read_text(v, r.computer); }},
    {"installed", [](const Json& v, View& r) { return read_bool(v, r.installed); }},
    {"agents",
     [](const Json& v, View& r) {
         // Built in a temporary so `r.agents` is replaced only when every element reads; each
         // element must satisfy `read_agent`'s exact rules.
         if (!v.is_array()) return false;
         std::vector<Agent> agents(v.size());
         for (size_t i = 0; i < v.size(); ++i)
             if (!read_agent(v[i], agents[i])) return false;
         r.agents = std::move(agents);
         return true;
     }},
    {"approval_url", [](const Json& v, View& r) { return read_optional_text(v, r.approval_url); }},
    {"approval_opened", [](const Json& v, View& r) { return read_bool(v, r.approval_opened); }},
    {"start_at_login", [](const Json& v, View& r) { return read_bool(v, r.start_at_login); }},
    {"can_start_at_login", [](const Json& v, View& r) { return read_bool(v, r.can_start_at_login); }},
    {"version", [](const Json& v, View& r) { return read_text(v, r.version); }},
    {"update", [](const Json& v, View& r) { return read_enum(v, update_names, r.update); }},
    {"update_version", [](const Json& v, View& r) { return read_optional_text(v, r.update_version); }},
    {"busy", [](const Json& v, View& r) { return read_bool(v, r.busy); }},
    {"tray", [](const Json& v, View& r) { return read_bool(v, r.tray); }},
    {"can_uninstall", [](const Json& v, View& r) { return read_bool(v, r.can_uninstall); }},
    {"log_path", [](const Json& v, View& r) { return read_text(v, r.log_path); }},
}};

constexpr std::array<Field<Settings>, 4> settings_fields{{
    {"startAtLogin",
     [](const Json& v, Settings& r) {
         // Null means no choice stored, distinct from an explicit false.
         if (v.is_null()) {
             r.start_at_login.reset();
             return true;
         }
         if (!v.is_boolean()) return false;
         r.start_at_login = v.get<bool>();
         return true;
     }},
    {"disconnected", [](const Json& v, Settings& r) { return read_bool(v, r.disconnected); }},
    {"syncVersion", [](const Json& v, Settings& r) { return read_optional_text(v, r.sync_version); }},
    {"updateAttempted", [](const Json& v, Settings& r) { return read_optional_text(v, r.update_attempted); }},
}};

constexpr std::array<Field<SyncStatus>, 4> sync_status_fields{{
    {"pid",
     [](const Json& v, SyncStatus& r) {
         if (v.is_null()) {
             r.pid.reset();
             return true;
         }
         // An unsigned value above the int64 maximum, such as 9223372036854775808, is refused
         // rather than wrapped.
         if (v.is_number_unsigned()) {
             if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                 return false;
             r.pid = static_cast<std::int64_t>(v.get<std::uint64_t>());
             return true;
         }
         // Floats are refused here, including the infinity `parse_json` gives for 1e400.
         if (!v.is_number_integer()) return false;
         r.pid = v.get<std::int64_t>();
         return true;
     }},
    {"status", [](const Json& v, SyncStatus& r) { return read_text(v, r.status); }},
    {"cause", [](const Json& v, SyncStatus& r) { return read_optional_text(v, r.cause); }},
    {"checkedAt", [](const Json& v, SyncStatus& r) { return read_optional_text(v, r.checked_at); }},
}};
// Only "status" is required in object form; the array form must give all four, since this record
// is read with `exact_array`.
constexpr std::array<std::string_view, 1> sync_status_required{"status"};

// An empty optional is written as JSON null, which `read_optional_text` reads back as empty.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// `at` throws std::out_of_range for an enum value beyond the table rather than reading past it.
std::string_view phase_json_name(Phase phase) { return phase_names.at(static_cast<size_t>(phase)); }
std::string_view phase_debug_name(Phase phase) { return phase_debug_names.at(static_cast<size_t>(phase)); }
std::string_view update_state_json_name(UpdateState state) { return update_names.at(static_cast<size_t>(state)); }

// Keys match `view_fields`, so `view_from_json` reads this output back to the same View.
Json view_to_json(const View& view) {
    Json agents = Json::array();
    for (const Agent& agent : view.agents)
        agents.push_back(Json{{"id", agent.id}, {"name", agent.name}, {"working", agent.working}});
    return Json{
        {"phase", phase_json_name(view.phase)},
        {"detail", optional_json(view.detail)},
        {"percent", view.percent ? Json(static_cast<unsigned>(*view.percent)) : Json(nullptr)},
        {"computer", view.computer},
        {"installed", view.installed},
        {"agents", std::move(agents)},
        {"approval_url", optional_json(view.approval_url)},
        {"approval_opened", view.approval_opened},
        {"start_at_login", view.start_at_login},
        {"can_start_at_login", view.can_start_at_login},
        {"version", view.version},
        {"update", update_state_json_name(view.update)},
        {"update_version", optional_json(view.update_version)},
        {"busy", view.busy},
        {"tray", view.tray},
        {"can_uninstall", view.can_uninstall},
        {"log_path", view.log_path},
    };
}

Result<View> view_from_json(const Json& value) {
    View view;
    // Any partly filled View is dropped; the error does not say which field failed.
    if (!read_record<View>(value, view_fields, view, false, {})) return fail("invalid data: not a valid View");
    return view;
}

Result<View> view_from_file_text(std::string_view text) {
    auto value = parse_json(text, DuplicateKeys::refuse);
    // Parse errors, including repeated keys, are passed on with their own message.
    if (!value) return tl::unexpected(value.error());
    return view_from_json(*value);
}

Result<Settings> settings_from_file_text(std::string_view text) {
    auto value = parse_json(text, DuplicateKeys::refuse);
    if (!value) return tl::unexpected(value.error());
    Settings settings;
    if (!read_record<Settings>(*value, settings_fields, settings, false, {}))
        return fail("invalid data: not valid settings");
    return settings;
}

// Written by hand with two-space indents and a fixed key order; the keys match `settings_fields`,
// and strings go through `json_quote`, so `settings_from_file_text` reads the output back.
std::string settings_file_text(const Settings& s) {
    auto optional_text = [](const std::optional<std::string>& t) { return t ? json_quote(*t) : std::string("null"); };
    // An empty optional is written as null, true as true and false as false.
    const char* start = !s.start_at_login ? "null" : *s.start_at_login ? "true" : "false";
    return fmt::format(
        "{{\n  \"startAtLogin\": {},\n  \"disconnected\": {},\n  \"syncVersion\": {},\n"
        "  \"updateAttempted\": {}\n}}",
        start, s.disconnected ? "true" : "false", optional_text(s.sync_version), optional_text(s.update_attempted));
}

Result<SyncStatus> sync_status_from_file_text(std::string_view text) {
    auto value = parse_json(text, DuplicateKeys::refuse);
    if (!value) return tl::unexpected(value.error());
    SyncStatus status;
    // Exact array form: a positional status record must give all four fields.
    if (!read_record<SyncStatus>(*value, sync_status_fields, status, true, sync_status_required))
        return fail("invalid data: not a valid status record");
    return status;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Invalid bytes are replaced first, so `next_code_point` always walks valid UTF-8.
    const std::string valid = utf8_lossy(text);
    for (size_t pos = 0; pos < valid.size();) {
        const size_t start = pos;
        const char32_t c = next_code_point(valid, pos);
        switch (c) {
            // `continue` inside the switch moves the loop to the next code point; `pos` has
            // already been advanced, and the raw append below is skipped.
            case 0:
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        // Control characters and the invisible format and separator marks
        // would hide or break a log line; write their code instead.
        const bool unprintable = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
                                 (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
        if (unprintable)
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
            out.append(valid, start, pos - start);
    }
    out += '"';
    return out;
}

std::string debug_text(const SetupError& e) {
    return fmt::format("SetupError {{ plain: {}, detail: {}, offline: {} }}", debug_quote(e.plain),
                       debug_quote(e.detail), e.offline ? "true" : "false");
}

// ["A","B","C"] gives "A, B and C", one agent gives just its name, and none gives an empty string.
std::string join_agent_names(const std::vector<Agent>& agents) {
    std::string text;
    for (size_t i = 0; i < agents.size(); ++i) {
        // Only the separator before the last name is " and "; the others are commas.
        if (i > 0) text += (i + 1 == agents.size()) ? " and " : ", ";
        text += agents[i].name;
    }
    return text;
}

}  // namespace velmora
