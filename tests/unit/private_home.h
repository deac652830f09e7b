// A private HOME with its XDG folders and no AppImage variables, for the
// tests of what lives in the user's folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "env_guard.h"
#include "home/paths.h"
#include "temp_dir.h"

namespace velmora {

// Writes `text` to `p` with `mode`, creating its folder.
inline void write_file(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

class PrivateHome : public testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", (tmp.path() / "home").native());
        env.set("XDG_CONFIG_HOME", (tmp.path() / "config").native());
        env.set("XDG_DATA_HOME", (tmp.path() / "data").native());
        for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "OWD"}) env.unset(name);
    }
    fs::path config() const { return tmp.path() / "config"; }
    fs::path data() const { return tmp.path() / "data"; }
    BaseDir default_base() const { return BaseDir{tmp.path() / "home/.velmora", true}; }

    TempDir tmp;
    EnvGuard env;
};

}  // namespace velmora
