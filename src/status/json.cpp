#include "status/json.h"

#include <set>
#include <vector>

namespace velmora {

namespace {
struct TooDeep {};
struct RepeatedKey {
    std::string key;
};
}  // namespace

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates) {
    // One key set per open object, innermost last.
    std::vector<std::set<std::string>> open_objects;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
                if (depth >= max_json_depth) throw TooDeep{};
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (depth >= max_json_depth) throw TooDeep{};
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (duplicates == DuplicateKeys::refuse && !open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second)
                    throw RepeatedKey{parsed.get<std::string>()};
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true);
    } catch (const TooDeep&) {
        return fail("JSON nested deeper than " + std::to_string(max_json_depth) + " levels");
    } catch (const RepeatedKey& repeated) {
        return fail("JSON key given twice: " + repeated.key);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

std::string to_compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) { return to_compact_json(Json(std::string(text))); }

}  // namespace velmora
