// Failures as values: every module boundary returns Result<T>, whose error
// names the call and the object it failed on. A module whose failures carry
// more than that (what the user is told, how a request failed) names its own
// error type as the second argument; the result is still a Result.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace velmora {

struct Error {
    std::string message;  // whole text, e.g. "connect /run/user/1000/x.sock: No such file or directory"
    int code = 0;         // errno where one applies, else 0
};

template <typename T, typename E = Error>
using Result = tl::expected<T, E>;

inline tl::unexpected<Error> fail(std::string message, int code = 0) {
    return tl::unexpected<Error>(Error{std::move(message), code});
}

// "{what}: {strerror(code)}" with the errno value kept.
tl::unexpected<Error> fail_errno(std::string_view what, int code);

// For a catch block that turns the exception in flight into a failure:
// "{what}: {its what()}", or "{what}: an unexpected error" for one that is not
// a std::exception; ENOMEM for std::bad_alloc. Never throws: without memory
// for the text the message is empty.
Error error_from_current_exception(std::string_view what) noexcept;

}  // namespace velmora
