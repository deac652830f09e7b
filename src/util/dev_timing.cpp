#include "util/dev_timing.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "build_config.h"

namespace velmora {

std::chrono::milliseconds dev_shortened(std::chrono::milliseconds value, const char* name) {
    if constexpr (build::config != "dev") {
        return value;
    } else {
        const char* raw = std::getenv(name);
        if (raw == nullptr) return value;
        const std::string_view text(raw);
        long long ms = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > value.count()) return value;
        return std::chrono::milliseconds(ms);
    }
}

}  // namespace velmora
