#include <gtest/gtest.h>

#include "status/json.h"
#include "status/records.h"

namespace velmora {
namespace {

Result<View> decode_view(std::string_view text) {
    auto value = parse_json(text, DuplicateKeys::keep_last);
    if (!value) return tl::unexpected(value.error());
    return view_from_json(*value);
}

TEST(Json, ParsesStrictlyAndRefusesRepeatedKeysWhenAsked) {
    EXPECT_TRUE(parse_json(" {\"a\":1} \n", DuplicateKeys::refuse));
    EXPECT_FALSE(parse_json("{\"a\":1} x", DuplicateKeys::refuse));
    EXPECT_FALSE(parse_json("{\"a\":1}{}", DuplicateKeys::keep_last));
    EXPECT_FALSE(parse_json("", DuplicateKeys::keep_last));
    EXPECT_FALSE(parse_json("{\"a\":\"\xff\"}", DuplicateKeys::keep_last));
    EXPECT_FALSE(parse_json("{\"a\":1,\"a\":2}", DuplicateKeys::refuse));
    // Repeats in different objects are fine.
    EXPECT_TRUE(parse_json("{\"a\":{\"a\":1},\"b\":{\"a\":2}}", DuplicateKeys::refuse));
    EXPECT_FALSE(parse_json("{\"o\":{\"k\":1,\"k\":1}}", DuplicateKeys::refuse));
    auto last = parse_json("{\"a\":1,\"a\":2}", DuplicateKeys::keep_last);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["a"], 2);
}

TEST(Json, DeepNestingIsAnErrorNotACrash) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(parse_json(deep, DuplicateKeys::keep_last));
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    EXPECT_FALSE(parse_json(objects, DuplicateKeys::refuse));
    EXPECT_TRUE(parse_json(std::string(200, '[') + std::string(200, ']'), DuplicateKeys::keep_last));
}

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
    v.detail = "say \"hi\"\\ \n\t\u00e9\u4e16\U0001F600 \x01";
    v.computer = "caf\u00e9";
    v.approval_url = "http://127.0.0.1:34338/x";
    v.update = UpdateState::UpToDate;
    v.agents = {{"a", "A \"q\"", false}, {"b", "B\n", true}};
    auto back = decode_view(to_compact_json(view_to_json(v)));
    ASSERT_TRUE(back);
    EXPECT_FALSE(view_differs(v, *back));
    EXPECT_EQ(to_compact_json(Json("\n\"\\")), "\"\\n\\\"\\\\\"");
}

TEST(ViewJson, InputRules) {
    struct Case {
        const char* text;
        bool valid;
    };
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
        {"[\"connected\",null,null,\"c\",false,[],null,false,false,false,\"v\",\"idle\",null,false,false,false,\"l\",1]",
         false},
        {"\"connected\"", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_view(c.text).has_value(), c.valid) << c.text;
    auto v = decode_view("[\"connected\"]");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->phase, Phase::Connected);
    View connected;
    connected.phase = Phase::Connected;
    EXPECT_FALSE(view_differs(connected, *v));
    // A View read from a file refuses a repeated key.
    EXPECT_FALSE(view_from_file_text("{\"busy\":true,\"busy\":false}"));
}

TEST(ViewDiffers, EveryFieldCounts) {
    const View base;
    std::vector<std::pair<const char*, View>> changed;
    auto with = [&](const char* name, auto change) {
        View v = base;
        change(v);
        changed.emplace_back(name, v);
    };
    with("phase", [](View& v) { v.phase = Phase::Stopped; });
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
    ASSERT_EQ(changed.size(), 17u);
    for (const auto& [name, v] : changed) EXPECT_TRUE(view_differs(base, v)) << name;
    EXPECT_FALSE(view_differs(base, clone_view(base)));

    View ab = base, ba = base;
    ab.agents = {{"a", "A", false}, {"b", "B", false}};
    ba.agents = {{"b", "B", false}, {"a", "A", false}};
    EXPECT_TRUE(view_differs(ab, ba));
}

TEST(SettingsFile, WrittenFormByteForByte) {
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
    EXPECT_EQ(settings_file_text(*ok).find("extra"), std::string::npos);
    auto round = settings_from_file_text(settings_file_text(Settings{true, true, "a", std::nullopt}));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, (Settings{true, true, "a", std::nullopt}));
    EXPECT_TRUE(settings_from_file_text("[true,false]"));
    for (const char* bad : {"{\"startAtLogin\":false,\"disconnected\":null}", "{\"disconnected\":true,\"disconnected\":true}",
                            "{} x", "[true,false,null,null,null]", "{\"syncVersion\":1}", ""})
        EXPECT_FALSE(settings_from_file_text(bad)) << bad;
}

TEST(SyncStatusFile, InputRules) {
    auto minimal = sync_status_from_file_text("{\"status\":\"reachable\"}");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, (SyncStatus{std::nullopt, "reachable", std::nullopt, std::nullopt}));
    auto full = sync_status_from_file_text("[9223372036854775807,\"s\",null,\"2026-01-01T00:00:00Z\"]");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pid, INT64_MAX);
    EXPECT_EQ(sync_status_from_file_text("{\"status\":\"x\",\"pid\":-5}")->pid, -5);
    for (const char* bad : {"{\"pid\":1}", "{\"status\":\"x\",\"pid\":12.5}", "{\"status\":\"x\",\"pid\":9223372036854775808}",
                            "[1,\"s\",null]", "[1,\"s\",null,null,null]", "{\"status\":null}",
                            "{\"status\":\"a\",\"status\":\"b\"}"})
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
}  // namespace velmora
