// Debian's ImGui leaves its font rasteriser and rectangle packer to the shared libstb; built here so no command maps
// it.
#define STB_RECT_PACK_IMPLEMENTATION
#include <stb_rect_pack.h>
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>
