// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

// Keeps, for each variable it touches, the value it had before the first change. On destruction it
// puts every such variable back: set to that value, or unset if it was absent. Several changes to
// one variable in a test still restore the original.
class EnvGuard {
public:
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }
    // Sets `name` to `value`, or unsets it when there is none.
    void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            set(name, *value);
        else
            unset(name);
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const std::string& name) {
        // Later changes must not overwrite the saved value with one that this guard itself set.
        if (saved_.count(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};
