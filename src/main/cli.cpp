/*
 * Turns the process arguments into a CommandLine or the first UsageError by walking the words left
 * to right. Options that take a value consume the next word by advancing the shared index. The
 * first word that is neither a known option nor dash-led becomes the command, and any later such
 * words go to rest. Every word and every option value must be valid UTF-8, or it is reported as
 * unknown.
 */
#include "main/cli.h"

#include <charconv>

#include "util/utf8.h"

namespace velmora {

// std::from_chars accepts a leading '-' but not '+', so a '+' is stripped here first. The check
// after stripping refuses "+-5", which would otherwise read as -5. Example: "  +42 " trims to
// "+42", then becomes "42", giving 42.
std::optional<int> parse_i32(std::string_view text) {
    text = trim_unicode_space(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    // Empty text, or a lone "+", fails instead of giving 0.
    if (text.empty()) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the whole text to be consumed refuses "12abc". A value beyond int range, such as
    // "3000000000", sets result_out_of_range and also fails.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::variant<CommandLine, UsageError> parse_command_line(std::span<const std::string> args) {
    CommandLine line;
    auto unknown = [](const std::string& word) -> UsageError {
        // A word that is not valid UTF-8 is shown with replacement characters.
        const std::string shown = utf8_lossy(word);
        if (word.starts_with("-")) return UsageError{"Unknown option " + shown + ". Run velmora-sync --help."};
        return UsageError{"Unknown command " + shown + ". Run velmora-sync --help."};
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (!is_valid_utf8(word)) return unknown(word);
        // The value is taken only when a next word exists, and taking it moves i past it, so the
        // value is never itself read as an option or command. On the last word it returns null and
        // i stays put.
        auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        // A repeated option simply overwrites the earlier one. A help or version flag replaces a
        // command already given, and a later bare word then lands in rest.
        if (word == "-h" || word == "--help") {
            line.command = "help";
        } else if (word == "-v" || word == "--version") {
            line.command = "version";
        } else if (word == "--base-dir") {
            const std::string* folder = value();
            if (folder == nullptr) return UsageError{"--base-dir needs a folder"};
            if (!is_valid_utf8(*folder)) return unknown(*folder);
            line.base_dir = *folder;
        } else if (word == "--window") {
            const std::string* kind = value();
            if (kind == nullptr) return UsageError{"--window needs setup, panel or home"};
            if (!is_valid_utf8(*kind)) return unknown(*kind);
            line.window = *kind;
        } else if (word == "--at") {
            const std::string* point = value();
            if (point == nullptr) return UsageError{"--at needs x,y"};
            if (!is_valid_utf8(*point)) return unknown(*point);
            // Only the first comma splits the point. "-5, 7" gives -5 and 7 after trimming;
            // "1,2,3" fails because "2,3" is not a number.
            const size_t comma = point->find(',');
            if (comma == std::string::npos) return UsageError{"--at needs x,y"};
            const auto x = parse_i32(std::string_view(*point).substr(0, comma));
            const auto y = parse_i32(std::string_view(*point).substr(comma + 1));
            if (!x || !y) return UsageError{"bad --at"};
            line.at = std::pair{*x, *y};
        } else if (word == "--autostart") {
            line.autostart = true;
        } else if (word == "--after-update") {
            line.after_update = true;
        } else if (word.starts_with("-")) {
            return unknown(word);
        } else if (!line.command) {
            line.command = word;
        } else {
            line.rest.push_back(word);
        }
    }
    return line;
}

}  // namespace velmora
