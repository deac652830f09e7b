// The command line: options may stand anywhere; the first other word is the
// command. Parsing stops at the first usage error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

struct CommandLine {
    std::optional<std::string> command;
    std::vector<std::string> rest;  // words after the command; only verify reads them
    std::optional<std::string> base_dir;
    std::optional<std::string> window;
    std::optional<std::pair<int, int>> at;
    bool autostart = false;
    bool after_update = false;
};

struct UsageError {
    std::string message;  // written to standard error, exit code 2
};

// `args` excludes the program name.
std::variant<CommandLine, UsageError> parse_command_line(std::span<const std::string> args);

// Optional sign and ASCII digits, no overflow; Unicode white space around it
// is trimmed first.
[[nodiscard]] std::optional<int> parse_i32(std::string_view text);

}  // namespace velmora
