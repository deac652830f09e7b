#include "status/json.h"

#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

namespace {
struct TooDeep {};
struct RepeatedKey {
    std::string key;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at the start of `text` (RFC 8259 grammar:
// minus, integer without leading zeros, fraction, exponent), or 0 when none
// starts there.
size_t number_length(std::string_view text) {
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0')
        ++i;
    else if (i < text.size() && text[i] >= '1' && text[i] <= '9')
        digits();
    else
        return 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return 0;
    }
    return i;
}

// Whether a JSON number's magnitude is 1 or more, from its digits alone:
// the place of its first non-zero digit plus its exponent.
bool magnitude_at_least_one(std::string_view number) {
    size_t i = number.starts_with('-') ? 1 : 0;
    long long place = 0;  // the power of ten of the first non-zero digit
    if (number[i] != '0') {
        const size_t start = i;
        while (i < number.size() && is_digit(number[i])) ++i;
        place = static_cast<long long>(i - start) - 1;
    } else {
        ++i;
        if (i < number.size() && number[i] == '.') ++i;
        place = -1;
        while (i < number.size() && number[i] == '0') {
            ++i;
            --place;
        }
        if (i == number.size() || !is_digit(number[i])) return false;  // zero
    }
    const auto e = number.find_first_of("eE");
    if (e == std::string_view::npos) return place >= 0;
    size_t j = e + 1;
    const bool negative = number[j] == '-';
    if (number[j] == '+' || number[j] == '-') ++j;
    // Saturated: far beyond any double either way, and no overflow here.
    long long exponent = 0;
    for (; j < number.size(); ++j) exponent = std::min(exponent * 10 + (number[j] - '0'), 1'000'000'000LL);
    return place + (negative ? -exponent : exponent) >= 0;
}

// A number too large for a double (1e400). JSON's grammar sets no bound,
// but nlohmann refuses the whole text for one; the program's readers only
// need to find such a number unusable, like any other they cannot take (an
// `after` of 1e400 counts as 0, an unknown key holding one is ignored).
bool overflows_double(std::string_view number) {
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    // Out of range is also what a number too close to zero gives; nlohmann
    // reads that one as 0, which is fine.
    return result.ec == std::errc::result_out_of_range && magnitude_at_least_one(number);
}

struct Overflow {
    size_t ordinal;  // among the text's numbers, in order
    bool negative;
};

// Finds the numbers outside strings that overflow a double and blanks each
// one in `patched` (a copy of `text` made on the first find) to "0" and
// blanks of the same length, so that positions in error messages stay true.
std::vector<Overflow> blank_overflowing_numbers(std::string_view text, std::string& patched) {
    std::vector<Overflow> found;
    size_t ordinal = 0;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        const size_t length = number_length(text.substr(i));
        if (length == 0) {  // not a number: the parser will say so
            ++i;
            continue;
        }
        const std::string_view number = text.substr(i, length);
        if (overflows_double(number)) {
            if (patched.empty()) patched.assign(text);
            patched.replace(i, length, "0" + std::string(length - 1, ' '));
            found.push_back(Overflow{ordinal, c == '-'});
        }
        ++ordinal;
        i += length;
    }
    return found;
}

}  // namespace

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates) {
    // nlohmann takes a NUL byte for the end of the text and skips a leading
    // byte-order mark, so that `{"cmd":"show"}` NUL junk, or a mark and then
    // a manifest, would pass for one JSON value. Neither may stand outside a
    // string in JSON text (nor a raw NUL inside one), so the text is judged
    // by its whole length here.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("parse error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON text");
    if (text.starts_with("\xEF\xBB\xBF")) return fail("parse error at byte 1: a byte-order mark is not JSON text");

    std::string patched;
    const std::vector<Overflow> overflows = blank_overflowing_numbers(text, patched);
    if (!overflows.empty()) text = patched;
    size_t numbers_seen = 0;
    size_t next_overflow = 0;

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
            case Json::parse_event_t::value:
                // Numbers arrive in text order, so the blanked ones are
                // known by their place among them.
                if (!parsed.is_number()) break;
                if (next_overflow < overflows.size() && overflows[next_overflow].ordinal == numbers_seen) {
                    const double infinity = std::numeric_limits<double>::infinity();
                    parsed = overflows[next_overflow].negative ? -infinity : infinity;
                    ++next_overflow;
                }
                ++numbers_seen;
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

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_quote(std::string_view text) { return to_compact_json(Json(std::string(text))); }

std::string text_field(const Json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace velmora
