// Opening an address in the user's browser or file manager through the
// desktop's xdg-open, each address at most once in a short spacing.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

// Clicks come in bursts (a double click, a flood of tray events): an address
// opened less than this long ago is not opened again.
inline constexpr std::chrono::milliseconds open_repeat_spacing{500};

// Which addresses may open now: remembers, for each address let through,
// when. Plain and clock-free, so tests can feed it times. Any thread.
class RepeatGate {
public:
    explicit RepeatGate(std::chrono::steady_clock::duration spacing) : spacing_(spacing) {}

    // True, and `now` noted for `key`, unless `key` was let through less than
    // the spacing before `now`.
    bool admit(std::string_view key, std::chrono::steady_clock::time_point now);
    // Takes back the last admission of `key`, for an opening that failed.
    void forget(std::string_view key);

private:
    std::chrono::steady_clock::duration spacing_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;  // guarded by mutex_
};

// Starts xdg-open (along this process's PATH) with `url`, its standard streams
// on the null device, and returns at once: true when it started, or when the
// same address was started less than open_repeat_spacing ago (that repeat
// is dropped). A detached reaper waits for it; false also when no reaper can
// start. Never logs; any thread.
[[nodiscard]] bool xdg_open(std::string_view url);

// "file://" and the path with every byte outside the unreserved characters
// and "/" percent-encoded, so spaces and "#" in a home folder reach the file
// manager as a path.
std::string file_url(std::string_view path);

}  // namespace velmora
