// Downloading one file to disk: written under a ".partial" name as it
// arrives, flushed, checked against the announced length and only then
// renamed into place, so a destination is never replaced by an incomplete
// file. The caller checks the SHA-256 digest of the result afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "net/http.h"
#include "status/records.h"

namespace velmora {

struct DownloadRequest {
    std::string url;
    std::filesystem::path destination;
    std::string label;  // the step, in front of every detail: "downloading Node.js"
    // Asked before the request and before each read (and about once a second
    // while nothing arrives); true cancels. On the calling thread; must not
    // throw. Empty: never cancelled. The engine passes a read of `quitting`.
    std::function<bool()> cancelled;
    // With an announced length above zero: the whole percent received (at
    // most 100), on the first chunk and whenever it changes. On the calling
    // thread; must not throw. Empty: not reported.
    std::function<void(std::uint8_t)> on_percent;
    HttpLimits limits;
};

// The destination with its last extension replaced by "partial" (a name
// without one gets it added). Pure.
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Downloads request.url to request.destination. Blocks the calling thread
// (the engine thread) until the file is in place, the download failed, or it
// was cancelled; callbacks run on that thread. Failures:
// "{label}: refusing {url}" (nothing touched), the HTTP layer's errors,
// "{label}: cancelled" and "{label}: {read error}" (partial file removed),
// "{label}: got {count} of {expected} bytes" (damaged; partial file
// removed), write and flush errors as "{label}: {error}" (partial file
// removed) and rename errors likewise (the disk-full sentence for ENOSPC,
// else the generic setup sentence).
[[nodiscard]] SetupResult<void> download_file(const DownloadRequest& request);

// The AppImage update's download: label "downloading the new version of the
// app", cancelled when `quitting` is set. Blocks like download_file.
[[nodiscard]] SetupResult<void> download_app_update(const std::string& url, const std::filesystem::path& destination,
                                                    const std::atomic<bool>& quitting);

}  // namespace velmora
