#include "gui/assets.h"

#include <array>

// Each asset is assembled into the read-only data as it stands on disk
// (.incbin), between a begin and an end symbol: no source text of its bytes to
// compile, and CMake rebuilds this file when one of them changes.
// VELMORA_ASSET_DIR is the assets folder of the source tree.

// X(symbol, name, file under the assets folder)
#define VELMORA_ASSETS(X)                                                          \
    X(outfit, "outfit", "fonts/outfit-600.ttf")                                    \
    X(instrument, "instrument", "fonts/instrument-sans-400.ttf")                   \
    X(instrument_semibold, "instrument-semibold", "fonts/instrument-sans-600.ttf") \
    X(mark, "mark", "images/mark.png")                                             \
    X(photo, "photo", "images/photo.jpg")                                          \
    X(claude, "claude", "images/claude.png")                                       \
    X(codex, "codex", "images/codex.png")                                          \
    X(cursor, "cursor", "images/cursor.png")                                       \
    X(grok, "grok", "images/grok.png")                                             \
    X(tray_connected_22, "tray-connected-22", "images/tray-connected-22.png")      \
    X(tray_connected_32, "tray-connected-32", "images/tray-connected-32.png")      \
    X(tray_connected_48, "tray-connected-48", "images/tray-connected-48.png")      \
    X(tray_connected_64, "tray-connected-64", "images/tray-connected-64.png")      \
    X(tray_working_22, "tray-working-22", "images/tray-working-22.png")            \
    X(tray_working_32, "tray-working-32", "images/tray-working-32.png")            \
    X(tray_working_48, "tray-working-48", "images/tray-working-48.png")            \
    X(tray_working_64, "tray-working-64", "images/tray-working-64.png")            \
    X(tray_attention_22, "tray-attention-22", "images/tray-attention-22.png")      \
    X(tray_attention_32, "tray-attention-32", "images/tray-attention-32.png")      \
    X(tray_attention_48, "tray-attention-48", "images/tray-attention-48.png")      \
    X(tray_attention_64, "tray-attention-64", "images/tray-attention-64.png")

// The symbols are local to this object file, so no other can clash with them.
// clang-format off
#define VELMORA_INCBIN(symbol, name, file)                            \
    asm(".pushsection .rodata.velmora_assets, \"a\", %progbits\n"     \
        ".balign 16\n"                                                \
        "velmora_asset_" #symbol "_begin:\n"                          \
        ".incbin \"" VELMORA_ASSET_DIR "/" file "\"\n"                \
        "velmora_asset_" #symbol "_end:\n"                            \
        ".popsection\n");
// clang-format on
VELMORA_ASSETS(VELMORA_INCBIN)

#define VELMORA_DECLARE(symbol, name, file)                          \
    extern "C" const unsigned char velmora_asset_##symbol##_begin[]; \
    extern "C" const unsigned char velmora_asset_##symbol##_end[];
VELMORA_ASSETS(VELMORA_DECLARE)

namespace velmora {
namespace {

struct Asset {
    std::string_view name;
    const unsigned char* begin;
    const unsigned char* end;
};

#define VELMORA_ENTRY(symbol, name, file) Asset{name, velmora_asset_##symbol##_begin, velmora_asset_##symbol##_end},
constexpr std::array assets{VELMORA_ASSETS(VELMORA_ENTRY)};

}  // namespace

std::span<const unsigned char> embedded_asset(std::string_view name) {
    for (const Asset& asset : assets) {
        if (asset.name == name) return {asset.begin, asset.end};
    }
    return {};
}

}  // namespace velmora
