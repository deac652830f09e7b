#include "util/result.h"

#include <cstring>

namespace velmora {

tl::unexpected<Error> fail_errno(std::string_view what, int code) {
    return fail(std::string(what) + ": " + std::strerror(code), code);
}

}  // namespace velmora
