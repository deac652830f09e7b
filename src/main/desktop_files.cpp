/*
 * Builds the texts of the app-menu entry, the autostart entry and the systemd user unit, along
 * with the quoting each format needs. Each builder first refuses a path holding a control
 * character and returns that error instead of a text. It then formats a fixed template around the
 * quoted path. Desktop-entry Exec values use quote_exec_arg. Unit ExecStart words use
 * quote_systemd_word, which doubles '$' for arguments but not for the program.
 */
#include "main/desktop_files.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace velmora {

namespace {

// The ASCII letters, digits and / . _ - + may stand unquoted in an Exec value. A path made only of
// these is written exactly as given.
bool is_bare_exec_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
}

// C0 controls and DEL, or a C1 control (U+0080 to U+009F, encoded C2 80..9F).
// Returns the length of the control character at `i`, 0 when there is none.
size_t control_char_at(std::string_view text, size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return 1;
    // A C1 control is the two-byte UTF-8 sequence C2 80 to C2 9F. A lone C2 at the end of the text
    // is not counted as one.
    if (byte == 0xc2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9f) return 2;
    }
    return 0;
}

// Fails when `text` holds a control character; the error shows it escaped so
// that the message itself stays on one line.
[[nodiscard]] Result<void> refuse_control_chars(std::string_view text) {
    bool found = false;
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        const size_t len = control_char_at(text, i);
        if (len == 0) {
            shown.push_back(text[i]);
            ++i;
            continue;
        }
        found = true;
        const auto byte = static_cast<unsigned char>(text[i + len - 1]);
        shown += len == 1 ? fmt::format("\\x{:02x}", byte) : fmt::format("\\u{:04x}", byte);
        i += len;
    }
    if (found) return fail(fmt::format("{} holds a control character", shown));
    return {};
}

// Backslash and double quote get a backslash, and '%' is doubled so systemd reads no specifier.
// '$' is doubled only when expands_variables is set. Example: a%b$c as an argument gives
// "a%%b$$c", and as the program gives "a%%b$c".
std::string quote_systemd_word(std::string_view text, bool expands_variables) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '%')
            out += "%%";  // specifier
        else if (c == '$' && expands_variables)
            out += "$$";  // variable
        else
            out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string quote_exec_arg(std::string_view text) {
    // Empty text yields an empty string, not a quoted empty word.
    if (text.empty()) return "";
    bool bare = true;
    // A single character outside the bare set, such as a space, makes the whole text quoted.
    for (char c : text) bare = bare && is_bare_exec_char(c);
    if (bare) return std::string(text);

    // First the Exec rule (escape the four reserved characters), then the
    // string type's own rule (double each backslash of that result), then the
    // field-code rule (double each percent sign).
    std::string out = "\"";
    for (char c : text) {
        // Each of these becomes two backslashes plus the character in the file. The string rule
        // reads that as a backslash plus the character, and the Exec rule then reads it as the
        // plain character.
        if (c == '"' || c == '$' || c == '`') {
            out += "\\\\";
            out.push_back(c);
        } else if (c == '\\') {
            // Four backslashes in the file become two under the string rule, and one under the
            // Exec rule.
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string quote_systemd_arg(std::string_view text) { return quote_systemd_word(text, true); }
std::string quote_systemd_program(std::string_view text) { return quote_systemd_word(text, false); }

Result<std::string> app_menu_entry_text(std::string_view installed_appimage) {
    // The error is rewrapped because this function's Result carries a string, not void.
    if (auto ok = refuse_control_chars(installed_appimage); !ok) return tl::unexpected(ok.error());
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Velmora Sync\n"
        "Comment=Connects the agents on this computer to Velmora\n"
        "Exec={}\n"
        "Icon={}\n"
        "Terminal=false\n"
        "Categories=Network;Utility;\n"
        "StartupWMClass={}\n"
        "X-AppImage-Integrate=false\n",
        quote_exec_arg(installed_appimage), app_id, app_id);
}

Result<std::string> autostart_entry_text(std::string_view program_path) {
    if (auto ok = refuse_control_chars(program_path); !ok) return tl::unexpected(ok.error());
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Velmora Sync\n"
        "Comment=Connects the agents on this computer to Velmora\n"
        "Exec={} --autostart\n"
        "TryExec={}\n"
        "Icon={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n"
        "X-KDE-autostart-after=panel\n",
        quote_exec_arg(program_path), program_path, app_id);
}

Result<std::string> service_unit_text(std::string_view program_path, const BaseDir& base) {
    if (auto ok = refuse_control_chars(program_path); !ok) return tl::unexpected(ok.error());
    // The program word is quoted without doubling '$', and the run command with --autostart
    // follows it.
    std::string command = quote_systemd_program(program_path) + " run --autostart";
    // --base-dir is added only for a non-default base. Its path is checked for control characters
    // too and quoted as an argument, so any '$' in it is doubled.
    if (!base.is_default) {
        const std::string base_text = path_text(base.path);
        if (auto ok = refuse_control_chars(base_text); !ok) return tl::unexpected(ok.error());
        command += " --base-dir " + quote_systemd_arg(base_text);
    }
    return fmt::format(
        "[Unit]\n"
        "Description=Velmora Sync: connects this computer's agents to Velmora\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec=10\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        command);
}

}  // namespace velmora
