// Debian's ImGui leaves its font rasteriser and rectangle packer to the
// shared libstb; they are built here, so that no command maps libstb at start.
#define STB_RECT_PACK_IMPLEMENTATION
#include <stb_rect_pack.h>
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>
