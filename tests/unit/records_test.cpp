/*
 * Unit tests for the strict JSON reader and the record codecs built on it. They check that
 * parse_json takes the whole text as exactly one value, applies the chosen repeated-key policy at
 * every depth, refuses deep nesting, NUL bytes and byte-order marks, and reads huge numbers as
 * infinities. Further tests pin View's output form and its object and positional-array input
 * rules, and check View equality field by field. Others cover the Settings and SyncStatus file
 * texts and the debug text forms. decode_view tests View shape rules on their own; file readers
 * such as view_from_file_text are tested for their own refusal of repeated keys.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status/json.h"
#include "status/records.h"

namespace velmora::records_test {
namespace {

// Parses with keep_last so a repeated key never fails here, passes any parse error through
// unchanged, and only then lets view_from_json judge the shape.
Result<View> decode_view(std::string_view text) {
    auto value = parse_json(text, DuplicateKeys::keep_last);
    if (!value) return tl::unexpected(value.error());
    return view_from_json(*value);
}

TEST(Json, ParsesStrictlyAndRefusesRepeatedKeysWhenAsked) {
    // Whitespace around the value is allowed, but trailing bytes, a second value or empty text
    // leave the text not exactly one value.
    EXPECT_TRUE(parse_json(" {\"a\":1} \n", DuplicateKeys::refuse));
    EXPECT_FALSE(parse_json("{\"a\":1} x", DuplicateKeys::refuse));
    EXPECT_FALSE(parse_json("{\"a\":1}{}", DuplicateKeys::keep_last));
    EXPECT_FALSE(parse_json("", DuplicateKeys::keep_last));
    // 0xFF cannot occur in UTF-8, so a string holding it fails the whole parse.
    EXPECT_FALSE(parse_json("{\"a\":\"\xff\"}", DuplicateKeys::keep_last));
    EXPECT_FALSE(parse_json("{\"a\":1,\"a\":2}", DuplicateKeys::refuse));
    // Repeats in different objects are fine.
    EXPECT_TRUE(parse_json("{\"a\":{\"a\":1},\"b\":{\"a\":2}}", DuplicateKeys::refuse));
    // The refuse policy reaches nested objects and fails even when both repeated values are equal.
    EXPECT_FALSE(parse_json("{\"o\":{\"k\":1,\"k\":1}}", DuplicateKeys::refuse));
    // With keep_last the later value wins, so "a" reads as 2.
    auto last = parse_json("{\"a\":1,\"a\":2}", DuplicateKeys::keep_last);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["a"], 2);
}

TEST(Json, DeepNestingIsAnErrorNotACrash) {
    // 100000 open brackets must give an error rather than exhaust the stack; with the 200 levels
    // accepted below, the limit lies between the two.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(parse_json(deep, DuplicateKeys::keep_last));
    std::string objects;
    // Nested objects under refuse check that the duplicate-tracking path is bounded by depth too.
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    EXPECT_FALSE(parse_json(objects, DuplicateKeys::refuse));
    EXPECT_TRUE(parse_json(std::string(200, '[') + std::string(200, ']'), DuplicateKeys::keep_last));
}

// A NUL byte and a leading byte-order mark are bytes of the text like any
// other, and neither may stand outside a string: such text is not one JSON
// value, however it continues. Inside a string, an escaped NUL and the
// mark's character are ordinary text.
TEST(Json, ANulByteOrAByteOrderMarkIsNotJsonText) {
    using namespace std::string_literals;
    // The s suffix keeps embedded NULs; a plain literal would end the std::string at the first
    // one.
    const std::string refused[] = {
        "{\"cmd\":\"show\"}\0garbage"s, "{\"cmd\":\"show\"}\0"s, "{\"a\":1}\n\0\n"s, "[1,2]\0[3]"s, "\0{\"a\":1}"s,
        "\xEF\xBB\xBF{\"a\":1}",        "\xEF\xBB\xBF[]",        " \xEF\xBB\xBF{}",
    };
    for (const std::string& text : refused)
        for (const auto duplicates : {DuplicateKeys::refuse, DuplicateKeys::keep_last})
            EXPECT_FALSE(parse_json(text, duplicates)) << testing::PrintToString(text);
    auto nul = parse_json("{\"a\":1}\0x"s, DuplicateKeys::keep_last);
    ASSERT_FALSE(nul);
    // The NUL is the eighth byte of the text, so the reported position counts from one.
    EXPECT_EQ(nul.error().message, "parse error at byte 8: a NUL byte is not JSON text");

    auto inside = parse_json("{\"a\":\"\\u0000\",\"b\":\"\xEF\xBB\xBF\"}", DuplicateKeys::refuse);
    ASSERT_TRUE(inside) << inside.error().message;
    // "\0"s is one character long, where "\0" alone would be empty.
    EXPECT_EQ((*inside)["a"], "\0"s);
    EXPECT_EQ((*inside)["b"], "\xEF\xBB\xBF");

    // Records read from files: the whole file is the value.
    EXPECT_FALSE(settings_from_file_text("\xEF\xBB\xBF{\"startAtLogin\":false}"));
    // File readers apply the same whole-text rule as parse_json.
    EXPECT_FALSE(settings_from_file_text("{\"startAtLogin\":false}\0\"x\""s));
    EXPECT_FALSE(sync_status_from_file_text("{\"status\":\"reachable\"}\0{}"s));
    EXPECT_FALSE(view_from_file_text("\xEF\xBB\xBF{}"));
}

// JSON sets no bound on a number; one beyond a double's range is read as an
// infinity of its sign (a float, so no integer field takes it), and nothing
// around it changes: not its neighbours, not a string that spells a number.
TEST(Json, NumbersBeyondADoubleAreInfinitiesNotErrors) {
    const double infinity = std::numeric_limits<double>::infinity();
    // Scaling decides the case: 0.001e310 is 1e307, in range, while 0.001e400 is 1e397, beyond it;
    // 1e-400 underflows to zero.
    const std::pair<std::string, double> cases[] = {
        {"1e400", infinity},
        {"-1e400", -infinity},
        {"1E+400", infinity},
        {"2e308", infinity},
        {"0.001e400", infinity},
        {"1" + std::string(400, '0'), infinity},
        {"-12.5e99999999999999999999", -infinity},
        // In range, or too close to zero (read as zero): as before.
        {"1.7e308", 1.7e308},
        {"0.001e310", 1e307},
        {"1e-400", 0.0},
        {"0e99999", 0.0},
    };
    for (const auto& [number, expected] : cases) {
        // Embeds the number between integers and a string that spells 1e400, to show that only "n"
        // is affected.
        auto parsed = parse_json("[7,{\"n\":" + number + ",\"s\":\"1e400\"},-3]", DuplicateKeys::refuse);
        ASSERT_TRUE(parsed) << number << ": " << parsed.error().message;
        const Json& n = (*parsed)[1]["n"];
        // Even "1" followed by 400 zeros becomes a float, so no integer field can accept it.
        EXPECT_TRUE(n.is_number_float()) << number;
        EXPECT_EQ(n.get<double>(), expected) << number;
        EXPECT_EQ((*parsed)[0], 7) << number;
        EXPECT_EQ((*parsed)[1]["s"], "1e400") << number;
        EXPECT_EQ((*parsed)[2], -3) << number;
    }
    auto several = parse_json("[1e400,5,-1e999,{\"a\":[2,1e400]},\"-1e400\",1]", DuplicateKeys::keep_last);
    ASSERT_TRUE(several) << several.error().message;
    // Compact output writes each infinity as null, while the quoted "-1e400" stays a string.
    EXPECT_EQ(to_compact_json(*several), "[null,5,null,{\"a\":[2,null]},\"-1e400\",1]");
    EXPECT_EQ((*several)[2].get<double>(), -infinity);
    EXPECT_EQ((*several)[3]["a"][1].get<double>(), infinity);
    // Still refused where the text is not JSON around the number.
    for (const char* bad : {"[1e400 1]", "{1e400:1}", "[01e400]", "[1e400x]", "[-1e400", "1e400 ,"})
        EXPECT_FALSE(parse_json(bad, DuplicateKeys::keep_last)) << bad;

    // The records judge it like any number they cannot take.
    EXPECT_FALSE(decode_view("{\"percent\":1e400}"));
    // An infinite pid is a float, so the integer field refuses it as it would 12.5.
    EXPECT_FALSE(sync_status_from_file_text("{\"status\":\"x\",\"pid\":-1e400}"));
    // An unknown key is ignored even when its value holds an infinity.
    auto extra = settings_from_file_text("{\"disconnected\":true,\"later\":[1e400]}");
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->disconnected);
}

// Keys come out in byte order, so approval_opened precedes approval_url; unset optional texts
// appear as null.
TEST(ViewJson, OutputFormHasEveryKeyInByteOrder) {
    View v;
    v.computer = "desk";
    v.agents = {{"codex", "Codex", true}};
    v.percent = 42;
    EXPECT_EQ(to_compact_json(view_to_json(v)),
              "{\"agents\":[{\"id\":\"codex\",\"name\":\"Codex\",\"working\":true}],\"approval_opened\":false,"
              "\"approval_url\":null,\"busy\":false,\"can_start_at_login\":false,\"can_uninstall\":false,"
              "\"computer\":\"desk\",\"detail\":null,\"installed\":false,\"log_path\":\"\",\"percent\":42,"
              "\"phase\":\"setting_up\",\"start_at_login\":false,\"tray\":false,\"update\":\"idle\","
              "\"update_version\":null,\"version\":\"\"}");
}

TEST(ViewJson, TextsSurviveARoundTrip) {
    View v;
    v.phase = Phase::Approving;
    // Mixes quotes, backslash, control characters and one- to four-byte UTF-8 sequences, each of
    // which must survive escaping.
    v.detail = "say \"hi\"\\ \n\t\u00e9\u4e16\U0001F600 \x01";
    v.computer = "caf\u00e9";
    v.approval_url = "http://127.0.0.1:34338/x";
    v.update = UpdateState::UpToDate;
    v.agents = {{"a", "A \"q\"", false}, {"b", "B\n", true}};
    auto back = decode_view(to_compact_json(view_to_json(v)));
    ASSERT_TRUE(back);
    EXPECT_TRUE(v == *back);
    EXPECT_EQ(to_compact_json(Json("\n\"\\")), "\"\\n\\\"\\\\\"");
}

TEST(ViewJson, InputRules) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Object form ignores unknown keys; the phase may be a name or a one-key object whose value is
    // null; percent is an integer from 0 to 255, so 12.0 is refused; computer may not be null. The
    // positional array may stop early but takes at most 17 entries.
    const Case cases[] = {
        {"{}", true},
        {"[]", true},
        {"[\"connected\"]", true},
        {"{\"detail\":null}", true},
        {"{\"unknown\":[1,{\"x\":2}]}", true},
        {"{\"phase\":{\"connected\":null}}", true},
        {"{\"percent\":255}", true},
        {"{\"percent\":0}", true},
        {"{\"computer\":null}", false},
        {"{\"percent\":256}", false},
        {"{\"percent\":-1}", false},
        {"{\"percent\":12.5}", false},
        {"{\"percent\":12.0}", false},
        {"{\"phase\":\"flying\"}", false},
        {"{\"phase\":\"Connected\"}", false},
        {"{\"phase\":{\"connected\":1}}", false},
        {"{\"phase\":{\"connected\":null,\"stopped\":null}}", false},
        {"{\"busy\":1}", false},
        {"{\"agents\":{}}", false},
        {"{\"agents\":[{\"id\":\"a\",\"name\":\"A\"}]}", false},
        {"{\"agents\":[[\"a\",\"A\",true]]}", true},
        {"{\"agents\":[[\"a\",\"A\"]]}", false},
        {"{\"agents\":[[\"a\",\"A\",true,1]]}", false},
        {"[\"connected\",null,null,\"c\",false,[],null,false,false,false,\"v\",\"idle\",null,false,false,false,\"l\"]",
         true},
        {"[\"connected\",null,null,\"c\",false,[],null,false,false,false,\"v\",\"idle\",null,false,false,false,\"l\","
         "1]",
         false},
        {"\"connected\"", false},
        {"null", false},
    };
    // Reports the offending text with each failure.
    for (const auto& c : cases) EXPECT_EQ(decode_view(c.text).has_value(), c.valid) << c.text;
    auto v = decode_view("[\"connected\"]");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->phase, Phase::Connected);
    View connected;
    connected.phase = Phase::Connected;
    // Fields absent from a short array keep their defaults: ["connected"] equals a default View
    // with only the phase set.
    EXPECT_TRUE(connected == *v);
    // A View read from a file refuses a repeated key.
    EXPECT_FALSE(view_from_file_text("{\"busy\":true,\"busy\":false}"));
}

TEST(ViewEquality, EveryFieldCounts) {
    const View base;
    std::vector<std::pair<const char*, View>> changed;
    // Builds a copy of base with one field changed and records it under that field's name.
    auto with = [&](const char* name, auto change) {
        View v = base;
        change(v);
        changed.emplace_back(name, v);
    };
    with("phase", [](View& v) { v.phase = Phase::Stopped; });
    // The empty string differs from the default, which is written as null, so empty and absent
    // details are distinct.
    with("detail", [](View& v) { v.detail = ""; });
    with("percent", [](View& v) { v.percent = 0; });
    with("computer", [](View& v) { v.computer = "x"; });
    with("installed", [](View& v) { v.installed = true; });
    with("agents", [](View& v) { v.agents = {{"a", "A", false}}; });
    with("approval_url", [](View& v) { v.approval_url = "u"; });
    with("approval_opened", [](View& v) { v.approval_opened = true; });
    with("start_at_login", [](View& v) { v.start_at_login = true; });
    with("can_start_at_login", [](View& v) { v.can_start_at_login = true; });
    with("version", [](View& v) { v.version = "1"; });
    with("update", [](View& v) { v.update = UpdateState::Failed; });
    with("update_version", [](View& v) { v.update_version = "2"; });
    with("busy", [](View& v) { v.busy = true; });
    with("tray", [](View& v) { v.tray = true; });
    with("can_uninstall", [](View& v) { v.can_uninstall = true; });
    with("log_path", [](View& v) { v.log_path = "/l"; });
    // Guards the list length so that a field added to View but not here is noticed.
    ASSERT_EQ(changed.size(), 17u);
    for (const auto& [name, v] : changed) EXPECT_TRUE(base != v) << name;
    EXPECT_TRUE(base == clone_view(base));

    View ab = base, ba = base;
    ab.agents = {{"a", "A", false}, {"b", "B", false}};
    ba.agents = {{"b", "B", false}, {"a", "A", false}};
    // Agent order counts toward equality.
    EXPECT_TRUE(ab != ba);
}

TEST(SettingsFile, WrittenFormByteForByte) {
    // The written form uses a fixed key order rather than byte order, two-space indentation and no
    // trailing newline.
    EXPECT_EQ(settings_file_text(Settings{}),
              "{\n  \"startAtLogin\": null,\n  \"disconnected\": false,\n  \"syncVersion\": null,\n"
              "  \"updateAttempted\": null\n}");
    EXPECT_EQ(settings_file_text(Settings{false, true, "0.9.1", "1.0.6 \"x\""}),
              "{\n  \"startAtLogin\": false,\n  \"disconnected\": true,\n  \"syncVersion\": \"0.9.1\",\n"
              "  \"updateAttempted\": \"1.0.6 \\\"x\\\"\"\n}");
}

TEST(SettingsFile, InputRules) {
    auto ok = settings_from_file_text("{\"startAtLogin\":false,\"extra\":{\"a\":[1]},\"syncVersion\":\"1.2\"}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->start_at_login, false);
    EXPECT_EQ(ok->sync_version, "1.2");
    // Unknown keys read from the file are dropped when it is written again.
    EXPECT_EQ(settings_file_text(*ok).find("extra"), std::string::npos);
    auto round = settings_from_file_text(settings_file_text(Settings{true, true, "a", std::nullopt}));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, (Settings{true, true, "a", std::nullopt}));
    // A positional array may be shorter than the four fields; five entries are refused, as is a
    // null disconnected flag.
    EXPECT_TRUE(settings_from_file_text("[true,false]"));
    for (const char* bad :
         {"{\"startAtLogin\":false,\"disconnected\":null}", "{\"disconnected\":true,\"disconnected\":true}", "{} x",
          "[true,false,null,null,null]", "{\"syncVersion\":1}", ""})
        EXPECT_FALSE(settings_from_file_text(bad)) << bad;
}

TEST(SyncStatusFile, InputRules) {
    auto minimal = sync_status_from_file_text("{\"status\":\"reachable\"}");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, (SyncStatus{std::nullopt, "reachable", std::nullopt, std::nullopt}));
    // pid holds the full int64 range; 9223372036854775808, one past the top, is refused below.
    auto full = sync_status_from_file_text("[9223372036854775807,\"s\",null,\"2026-01-01T00:00:00Z\"]");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pid, INT64_MAX);
    EXPECT_EQ(sync_status_from_file_text("{\"status\":\"x\",\"pid\":-5}")->pid, -5);
    // Only status is required; the positional form needs exactly four entries.
    for (const char* bad :
         {"{\"pid\":1}", "{\"status\":\"x\",\"pid\":12.5}", "{\"status\":\"x\",\"pid\":9223372036854775808}",
          "[1,\"s\",null]", "[1,\"s\",null,null,null]", "{\"status\":null}", "{\"status\":\"a\",\"status\":\"b\"}"})
        EXPECT_FALSE(sync_status_from_file_text(bad)) << bad;
}

TEST(DebugForms, PhaseAndSetupError) {
    EXPECT_EQ(phase_debug_name(Phase::NotConnected), "NotConnected");
    EXPECT_EQ(phase_json_name(Phase::NotConnected), "not_connected");
    EXPECT_EQ(debug_text(SetupError{"Plain.", "step: cause", true}),
              "SetupError { plain: \"Plain.\", detail: \"step: cause\", offline: true }");
    EXPECT_EQ(debug_quote(std::string("a\"b\\c\n\t\r\0d\x1b\u00e9", 13)), "\"a\\\"b\\\\c\\n\\t\\r\\0d\\u{1b}\u00e9\"");
}

}  // namespace
}  // namespace velmora::records_test
