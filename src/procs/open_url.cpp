#include "procs/open_url.h"

#include <fmt/format.h>

#include "procs/spawn.h"
#include "procs/tree.h"

namespace velmora {

bool RepeatGate::admit(std::string_view key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Addresses whose spacing has passed are forgotten, so the table holds
    // only the last moments' addresses however many were opened.
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= spacing_; });
    const auto [entry, fresh] = last_.try_emplace(std::string(key), now);
    return fresh;
}

void RepeatGate::forget(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto entry = last_.find(key); entry != last_.end()) last_.erase(entry);
}

bool xdg_open(std::string_view url) {
    // One gate for the whole process: the tray and every view open links
    // through here, and a burst from any of them must not start a helper
    // (and a reaper thread) per click.
    static RepeatGate gate(open_repeat_spacing);
    if (!gate.admit(url, std::chrono::steady_clock::now())) return true;
    Command command;
    command.program = "xdg-open";
    command.args = {std::string(url)};
    // The browser it starts is the user's and outlives the agent's quit.
    command.env = environment_opened_for_user();
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::null;
    command.stderr_mode = Stdio::null;
    auto child = spawn(command);
    // Without a reaper it is killed again: a start that did not happen.
    const bool started = child && reap_child(std::move(*child));
    if (!started) gate.forget(url);
    return started;
}

std::string file_url(std::string_view path) {
    std::string url = "file://";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            url += ch;
        else
            url += fmt::format("%{:02X}", c);
    }
    return url;
}

}  // namespace velmora
