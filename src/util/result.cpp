#include "util/result.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace velmora {

tl::unexpected<Error> fail_errno(std::string_view what, int code) {
    return fail(std::string(what) + ": " + std::strerror(code), code);
}

Error error_from_current_exception(std::string_view what) noexcept {
    int code = 0;
    const char* text = "an unexpected error";
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        code = ENOMEM;
        text = e.what();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {}
    try {
        return Error{std::string(what) + ": " + text, code};
    } catch (...) {  // std::bad_alloc: the reason has to go unsaid
        return Error{std::string(), code};
    }
}

}  // namespace velmora
