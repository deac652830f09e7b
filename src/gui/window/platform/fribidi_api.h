// GNU FriBidi, opened by a window process the first time it lays out or
// bakes a text with a right-to-left or Arabic character, instead of by the
// dynamic loader at start-up: the command-line roles draw no text, and a
// window whose texts are all left-to-right never asks. The types are
// FriBidi's own, from <fribidi/fribidi.h>, only needed at build time. See
// util/dynamic_library.h.
#pragma once

#include <fribidi/fribidi.h>

#include <string_view>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every FriBidi function the program calls.
#define VELMORA_FRIBIDI_FUNCTIONS(X)       \
    X(fribidi_get_bidi_types)              \
    X(fribidi_get_bracket_types)           \
    X(fribidi_get_par_embedding_levels_ex) \
    X(fribidi_get_joining_types)           \
    X(fribidi_join_arabic)                 \
    X(fribidi_shape)                       \
    X(fribidi_reorder_line)                \
    X(fribidi_get_mirror_char)

namespace velmora::libfribidi {

struct Api {
    static constexpr const char* file = "libfribidi.so.0";
    static constexpr std::string_view failure_prefix = "libfribidi could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_FRIBIDI_FUNCTIONS)
};

// Opens the library on the first call (any thread); whether it can be used.
inline Result<void> load() { return opened_library<Api>().status(); }
// Its functions, once load() has succeeded.
inline const Api& api() noexcept { return opened_library<Api>().api(); }

}  // namespace velmora::libfribidi
