// Failures as values: every module boundary returns Result<T>, whose error
// names the call and the object it failed on.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace velmora {

struct Error {
    std::string message;  // whole text, e.g. "connect /run/user/1000/x.sock: No such file or directory"
    int code = 0;         // errno where one applies, else 0
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message, int code = 0) {
    return tl::unexpected<Error>(Error{std::move(message), code});
}

// "{what}: {strerror(code)}" with the errno value kept.
tl::unexpected<Error> fail_errno(std::string_view what, int code);

}  // namespace velmora
