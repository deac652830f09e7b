/*
 * Makes non-offline SetupErrors; for file failures the errno picks the sentence.
 */
#include "status/setup_errors.h"

#include <cerrno>

#include <fmt/format.h>

namespace velmora {

SetupError setup_error(std::string_view plain, std::string detail) {
    return SetupError{std::string(plain), std::move(detail), false};
}

std::string_view io_failure_sentence(int code) {
    return code == ENOSPC ? sentence::disk_full : sentence::setup_generic;
}

SetupError setup_error_from_io(std::string_view step, const Error& error) {
    // E.g. step "unpack" with an ENOSPC error whose message is "disk full" gives the disk-full
    // sentence and the detail "unpack: disk full".
    return SetupError{std::string(io_failure_sentence(error.code)), fmt::format("{}: {}", step, error.message), false};
}

}  // namespace velmora
