// Strict JSON reading and compact writing on top of nlohmann-json. Input that
// could crash or mislead a reader (deep nesting, repeated keys in files,
// invalid UTF-8) becomes an error value instead.
#pragma once

#include <string>
#include <string_view>

// The declarations only: most files just pass values along, and the whole
// library costs seconds of compile time in every file that includes it. A
// file that reads or builds values includes <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace velmora {

using Json = nlohmann::json;  // objects keep their keys in byte order

enum class DuplicateKeys {
    refuse,     // records read from files: a key given twice makes the text invalid
    keep_last,  // control-socket lines: a repeated key keeps its last value
};

inline constexpr int max_json_depth = 256;

// One JSON value with nothing but JSON white space around it, judged over
// the whole of `text`: a NUL byte anywhere or a leading byte-order mark makes
// it invalid. A number too large for a double is read as an infinity of its
// sign (a float, so no reader takes it for an integer).
[[nodiscard]] Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates);

// Compact text, keys in ascending byte order, no white space; never throws
// (any invalid UTF-8 that slipped into a string is written as U+FFFD).
std::string to_compact_json(const Json& value);

// A JSON string literal for `text`.
std::string json_quote(std::string_view text);

// The string at `key` of an object, such as a release manifest's "version";
// empty when `value` is no object, or the key is absent or holds no string.
std::string text_field(const Json& value, const char* key);

}  // namespace velmora
