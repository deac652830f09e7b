// Where the system keeps fonts for characters that the window's own fonts
// lack: asks fontconfig (opened on first use) for the installed fonts that
// cover them. UI thread of a window process only.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace velmora {

// One face of a font file (a collection holds several).
struct FontFace {
    std::string file;
    int index = 0;
};

// The faces that together cover as many of `characters` as the installed
// fonts can, best match first, each adding at least one character the ones
// before it lack. Empty when no font has any of them; fails when fontconfig
// cannot be loaded or set up.
[[nodiscard]] Result<std::vector<FontFace>> find_fonts_with(std::span<const char32_t> characters);

}  // namespace velmora
