// The fixed sentences that setup, download, install and start failures show
// the user (the `plain` of a SetupError), and the makers of those errors. Each
// failure pairs a sentence with a detail for the log.
#pragma once

#include <string>
#include <string_view>

#include "status/records.h"
#include "util/result.h"

namespace velmora::sentence {

inline constexpr std::string_view not_available =
    "The download is not available right now. Velmora Sync tries again by itself.";
inline constexpr std::string_view no_internet =
    "No internet connection. Velmora Sync tries again when you're back online.";
inline constexpr std::string_view network_blocking =
    "This network is blocking part of Velmora Sync. Try another network, or turn off your VPN.";
inline constexpr std::string_view could_not_reach = "Could not reach Velmora. Velmora Sync tries again by itself.";
inline constexpr std::string_view damaged =
    "The download arrived damaged, so it was not used. Velmora Sync tries again by itself.";
inline constexpr std::string_view setup_generic =
    "Setup could not finish. Velmora Sync tries again by itself; choose Try again to try now.";
inline constexpr std::string_view disk_full =
    "This computer is out of disk space. Free up some space, then choose Try again.";
inline constexpr std::string_view older_setup_stays =
    "Could not replace the older Velmora Sync on this computer. Restart your computer, then open Velmora Sync again.";

// `plain` with `detail`. Pure.
inline SetupError failure(std::string_view plain, std::string detail, bool offline = false) {
    return SetupError{std::string(plain), std::move(detail), offline};
}

}  // namespace velmora::sentence

namespace velmora {

// A fixed sentence with a detail; not offline.
SetupError setup_error(std::string_view plain, std::string detail);
// The sentence for a failed file operation with errno `code`: the disk-full
// one for ENOSPC, else the generic setup sentence. Pure.
std::string_view io_failure_sentence(int code);
// "{step}: {error}" with io_failure_sentence of the error's code.
SetupError setup_error_from_io(std::string_view step, const Error& error);

}  // namespace velmora
