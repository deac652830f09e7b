// TEMPORARY until the window's own fonts land: the fonts already in the
// current context's atlas, one per family in the family's order.
#include "gui/window/fonts.h"

#include <algorithm>

namespace velmora {

ImFont* font_for(Family family, float) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (atlas.Fonts.empty()) return nullptr;
    const int index = std::min(static_cast<int>(family), atlas.Fonts.Size - 1);
    return atlas.Fonts[index];
}

}  // namespace velmora
