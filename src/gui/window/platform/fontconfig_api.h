// fontconfig, opened by a window process the first time a text needs a
// character that none of the window's own fonts has, instead of by the
// dynamic loader at start-up: the command-line roles never draw text, and a
// window with Latin texts never asks. The types are fontconfig's own, from
// <fontconfig/fontconfig.h>, only needed at build time. See
// util/dynamic_library.h.
#pragma once

#include <fontconfig/fontconfig.h>

#include <string_view>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every fontconfig function the program calls.
#define VELMORA_FONTCONFIG_FUNCTIONS(X) \
    X(FcInitLoadConfigAndFonts)         \
    X(FcConfigDestroy)                  \
    X(FcConfigSubstitute)               \
    X(FcDefaultSubstitute)              \
    X(FcPatternCreate)                  \
    X(FcPatternDestroy)                 \
    X(FcPatternAddString)               \
    X(FcPatternAddCharSet)              \
    X(FcPatternGetString)               \
    X(FcPatternGetInteger)              \
    X(FcPatternGetCharSet)              \
    X(FcCharSetCreate)                  \
    X(FcCharSetDestroy)                 \
    X(FcCharSetAddChar)                 \
    X(FcCharSetHasChar)                 \
    X(FcFontSort)                       \
    X(FcFontSetDestroy)

namespace velmora::libfontconfig {

struct Api {
    static constexpr const char* file = "libfontconfig.so.1";
    static constexpr std::string_view failure_prefix = "libfontconfig could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_FONTCONFIG_FUNCTIONS)
};

// Opens the library on the first call (any thread); whether it can be used.
[[nodiscard]] inline Result<void> load() { return opened_library<Api>().status(); }
// Its functions, once load() has succeeded.
inline const Api& api() noexcept { return opened_library<Api>().api(); }

}  // namespace velmora::libfontconfig
