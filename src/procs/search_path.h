// PATH texts: the one the user's login shell would give, which a desktop
// session started without the shell's start-up files lacks, and looking a
// program up along one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The login shell's PATH, then this process's PATH, then the usual user and
// system bin folders, each folder once, joined with ":". Runs $SHELL (else
// /bin/bash) as an interactive login shell for up to 8 s. Never empty.
// Blocking; any thread.
std::string login_shell_path();

// The folders of `path_text` in order, each joined with `name`: the first that
// is (after symbolic links) a regular file with an execute bit set. Any thread.
std::optional<std::filesystem::path> find_in_path(std::string_view path_text, std::string_view name);

}  // namespace velmora
