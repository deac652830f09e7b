/*
 * Checks the images and fonts that embedded_asset returns by name. Each image's header is read by
 * hand and then decoded again with stb_image, and each font's full name and weight are read from
 * its tables. The built-in bytes are also compared with the files in the assets folder. Further
 * tests count alpha and colour in decoded pixels: they show that the tinted agent icons keep a
 * clear ground and differ from one another, and that the tray pictures for each state differ at
 * each size. image_cases supplies the image list shared by the format test and the folder test.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gui/assets.h"
#include "status/agent_kinds.h"

// The images are decoded as the window and the tray will decode them; the
// functions stay private to this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace velmora::gui_assets_test {
namespace {

namespace fs = std::filesystem;

using Bytes = std::span<const unsigned char>;

// Reads four bytes at `at` as a big-endian number, the byte order of PNG, JPEG and font headers;
// bytes 00 00 00 0D give 13. The caller must keep at + 3 inside the span.
std::uint32_t be32(Bytes b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Big-endian two-byte read; the shift promotes to int before the cast, so bytes 0x01 0x2C give
// 300.
std::uint16_t be16(Bytes b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }

// Fields common to both parsers; colour_type stays -1 for JPEG, which has no such field.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = -1;  // PNG only
};

// The PNG signature followed by its IHDR chunk.
std::optional<Header> png_header(Bytes b) {
    static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 33 bytes cover the 8-byte signature, the first chunk's length and type (8 bytes), the 13
    // IHDR data bytes and its 4-byte CRC; a shorter span, or any other first chunk, gives nullopt.
    if (b.size() < 33 || !std::equal(std::begin(signature), std::end(signature), b.begin())) return std::nullopt;
    if (be32(b, 8) != 13 || std::string_view(reinterpret_cast<const char*>(&b[12]), 4) != "IHDR") return std::nullopt;
    // IHDR data starts at byte 16: width, then height, then bit depth at 24 and colour type at 25.
    return Header{be32(b, 16), be32(b, 20), b[24], b[25]};
}

// The baseline frame header (SOF0), found by walking the markers before the scan.
std::optional<Header> jpeg_header(Bytes b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    std::size_t at = 2;
    // Each step reads a marker kind and a length that counts its own two bytes but not the marker.
    // The walk stops when the bytes no longer start with a marker, when a segment would run past
    // the end, or at the scan.
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        const unsigned char kind = b[at + 1];
        const std::size_t length = be16(b, at + 2);
        if (kind == 0xDA || at + 2 + length > b.size()) break;  // the scan: no frame header before it
        // In the frame header, byte at+4 is the sample precision, at+5 the height and at+7 the
        // width, so the two come in the opposite order to PNG's.
        if (kind == 0xC0 && length >= 8) return Header{be16(b, at + 7), be16(b, at + 5), b[at + 4], -1};
        // Skips the two marker bytes plus the length; a segment at 2 with length 16 moves the walk
        // to 20.
        at += 2 + length;
    }
    return std::nullopt;
}

// Pixels are stored as four bytes each whatever channels_in_file says; at() indexes row-major
// without bounds checks.
struct Image {
    int width = 0;
    int height = 0;
    int channels_in_file = 0;
    std::vector<unsigned char> rgba;
    const unsigned char* at(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

std::optional<Image> decode(Bytes b) {
    Image image;
    unsigned char* pixels =
        stbi_load_from_memory(b.data(), int(b.size()), &image.width, &image.height, &image.channels_in_file, 4);
    if (pixels == nullptr) return std::nullopt;
    // Copies the pixels out so the stb buffer can be freed at once; a 40 x 39 image copies 6240
    // bytes.
    image.rgba.assign(pixels, pixels + std::size_t(image.width) * image.height * 4);
    stbi_image_free(pixels);
    return image;
}

// Reports the decoder's reason as a non-fatal failure and returns an empty image, so callers that
// loop over its width and height run zero times.
Image decoded(std::string_view name) {
    std::optional<Image> image = decode(embedded_asset(name));
    if (!image) {
        ADD_FAILURE() << name << " does not decode: " << stbi_failure_reason();
        return {};
    }
    return *image;
}

struct ImageCase {
    std::string name;
    bool jpeg;
    std::uint32_t width;
    std::uint32_t height;
};

// Six named pictures plus twelve tray pictures, three states at four square sizes, e.g.
// tray-working-48 at 48 x 48.
std::vector<ImageCase> image_cases() {
    std::vector<ImageCase> cases = {
        {"mark", false, 128, 128}, {"photo", true, 562, 1000}, {"claude", false, 40, 40},
        {"codex", false, 40, 40},  {"cursor", false, 36, 40},  {"grok", false, 40, 39},
    };
    for (std::string_view state : {"connected", "working", "attention"}) {
        for (std::uint32_t size : {22u, 32u, 48u, 64u}) {
            cases.push_back({"tray-" + std::string(state) + "-" + std::to_string(size), false, size, size});
        }
    }
    return cases;
}

TEST(EmbeddedAssets, ImagesHaveTheirFormatAndPixelSize) {
    for (const ImageCase& c : image_cases()) {
        SCOPED_TRACE(c.name);
        Bytes bytes = embedded_asset(c.name);
        std::optional<Header> header = c.jpeg ? jpeg_header(bytes) : png_header(bytes);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->width, c.width);
        EXPECT_EQ(header->height, c.height);
        EXPECT_EQ(header->bit_depth, 8);
        if (!c.jpeg) {
            EXPECT_EQ(header->colour_type, 6);  // RGBA
        }
        // And a decoder agrees, so the whole file is sound, not only its header.
        Image image = decoded(c.name);
        EXPECT_EQ(image.width, int(c.width));
        EXPECT_EQ(image.height, int(c.height));
        EXPECT_EQ(image.channels_in_file, c.jpeg ? 3 : 4);
    }
}

// The name table's full font name (name id 4) in the Windows Unicode record,
// and the OS/2 weight class.
struct FontFacts {
    std::string full_name;
    int weight = 0;
};

// Walks the table directory after the 12-byte font header, 16 bytes per entry. It takes the weight
// from OS/2 and the full name from every name record with platform 3, encoding 1 and name id 4.
// Each string is big-endian UTF-16: code units below 0x80 are appended as characters and others as
// '?', and several matching records are concatenated. A string that runs past the end gives
// nullopt, while a missing table leaves an empty name or a zero weight.
std::optional<FontFacts> font_facts(Bytes b) {
    if (b.size() < 12 || be32(b, 0) != 0x00010000) return std::nullopt;
    FontFacts facts;
    const std::size_t tables = be16(b, 4);
    for (std::size_t i = 0; i < tables && 12 + 16 * (i + 1) <= b.size(); ++i) {
        const std::size_t entry = 12 + 16 * i;
        const std::string_view tag(reinterpret_cast<const char*>(&b[entry]), 4);
        const std::size_t offset = be32(b, entry + 8);
        if (tag == "OS/2" && offset + 6 <= b.size()) facts.weight = be16(b, offset + 4);
        if (tag != "name" || offset + 6 > b.size()) continue;
        const std::size_t count = be16(b, offset + 2);
        // String data starts at the name table's offset plus the storage offset read four bytes
        // into the table.
        const std::size_t strings = offset + be16(b, offset + 4);
        for (std::size_t r = 0; r < count && offset + 6 + 12 * (r + 1) <= b.size(); ++r) {
            const std::size_t record = offset + 6 + 12 * r;
            if (be16(b, record) != 3 || be16(b, record + 2) != 1 || be16(b, record + 6) != 4) continue;
            const std::size_t length = be16(b, record + 8);
            const std::size_t start = strings + be16(b, record + 10);
            if (start + length > b.size()) return std::nullopt;
            // The condition k + 1 < end keeps each two-byte read inside the string; an odd length
            // drops the last byte.
            for (std::size_t k = start; k + 1 < start + length; k += 2) {
                const unsigned unit = be16(b, k);
                facts.full_name += unit < 0x80 ? char(unit) : '?';
            }
        }
    }
    return facts;
}

TEST(EmbeddedAssets, FontsAreTheirFamilyAndWeight) {
    const struct {
        std::string_view name;
        std::string_view full_name;
        int weight;
    } cases[] = {
        {"outfit", "Outfit SemiBold", 600},
        {"instrument", "Instrument Sans Regular", 400},
        {"instrument-semibold", "Instrument Sans SemiBold", 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FontFacts> facts = font_facts(embedded_asset(c.name));
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->full_name, c.full_name);
        EXPECT_EQ(facts->weight, c.weight);
    }
}

// What is built in is what the assets folder holds now: a build that kept an
// old copy after a file changed fails here.
TEST(EmbeddedAssets, AreTheFilesOfTheAssetsFolder) {
    // The path is built from __FILE__, so the test reads the source tree's assets folder and
    // depends on where this source file sits.
    const fs::path assets = fs::path(__FILE__).parent_path() / ".." / ".." / "assets";
    std::vector<std::pair<std::string, fs::path>> files = {
        {"outfit", "fonts/outfit-600.ttf"},
        {"instrument", "fonts/instrument-sans-400.ttf"},
        {"instrument-semibold", "fonts/instrument-sans-600.ttf"},
        {"photo", "images/photo.jpg"},
    };
    for (const ImageCase& c : image_cases()) {
        // Only the PNG cases are added, since the one JPEG is listed above with its own path.
        if (!c.jpeg) files.emplace_back(c.name, "images/" + c.name + ".png");
    }
    for (const auto& [name, relative] : files) {
        SCOPED_TRACE(name);
        std::ifstream in(assets / relative, std::ios::binary);
        ASSERT_TRUE(in) << assets / relative;
        const std::vector<unsigned char> on_disk{std::istreambuf_iterator<char>(in), {}};
        Bytes built_in = embedded_asset(name);
        // The four-iterator std::equal also compares lengths, so a truncated or extended copy
        // fails.
        EXPECT_TRUE(std::equal(built_in.begin(), built_in.end(), on_disk.begin(), on_disk.end()));
    }
}

TEST(EmbeddedAssets, UnknownNamesAreEmpty) {
    using namespace std::string_view_literals;
    // Near misses (case, an extension, a trailing space or NUL, a size not built, a missing size,
    // a weight not built, a folder path) must each give an empty span.
    for (std::string_view name : {""sv, "OFL"sv, "Mark"sv, "mark.png"sv, "mark "sv, "mark\0"sv, "tray-connected-16"sv,
                                  "tray-connected"sv, "instrument-bold"sv, "fonts/outfit-600.ttf"sv}) {
        EXPECT_TRUE(embedded_asset(name).empty()) << '"' << name << '"';
    }
    // A known name must be non-empty, so the loop above cannot pass on a lookup that returns empty
    // for everything.
    EXPECT_FALSE(embedded_asset("mark").empty());
}

struct AlphaCensus {
    double covered = 0;  // share of the box that is fully opaque
    int clear = 0;
    int partial = 0;
    int opaque = 0;
};

AlphaCensus alpha_census(const Image& image) {
    AlphaCensus census;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const unsigned char a = image.at(x, y)[3];
            (a == 0 ? census.clear : a == 255 ? census.opaque : census.partial)++;
        }
    }
    // Opaque pixels divided by the box area; 400 opaque pixels in a 40 x 40 icon give 0.25.
    census.covered = double(census.opaque) / (image.width * image.height);
    return census;
}

// The window whitens three of the agent icons and keeps only their alpha: each
// must be a real, anti-aliased shape that leaves room around it, and they must
// not be one shape three times.
TEST(EmbeddedAssets, WhitenedAgentIconsAreDistinctAntiAliasedShapes) {
    std::vector<std::vector<unsigned char>> masks;
    for (std::string_view name : {"codex", "cursor", "grok"}) {
        SCOPED_TRACE(name);
        Image image = decoded(name);
        AlphaCensus census = alpha_census(image);
        // The icon must be between 10% and 70% opaque and more than a fifth clear. It must have
        // more partial pixels than width plus height, over 80 for a 40 x 40 icon, as a sign of
        // soft edges.
        EXPECT_GT(census.covered, 0.1);
        EXPECT_LT(census.covered, 0.7);
        EXPECT_GT(census.clear, image.width * image.height / 5);
        EXPECT_GT(census.partial, image.width + image.height);
        // Icons smaller than 40 on a side sit at the top-left and the rest stays 0, so the 36 x 40
        // and 40 x 39 icons compare pixel by pixel with the others.
        std::vector<unsigned char> mask(40 * 40, 0);  // in a common 40 x 40 box
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) mask[y * 40 + x] = image.at(x, y)[3];
        }
        masks.push_back(mask);
    }
    for (std::size_t i = 0; i < masks.size(); ++i) {
        for (std::size_t j = i + 1; j < masks.size(); ++j) {
            int differing = 0;
            // A pixel differs when the two alphas differ by more than 128; each pair needs over
            // 200 such pixels, one eighth of 1600.
            for (std::size_t k = 0; k < masks[i].size(); ++k) differing += std::abs(masks[i][k] - masks[j][k]) > 128;
            EXPECT_GT(differing, 200) << i << " and " << j;
        }
    }
}

// The windows take each agent's picture by the name the agent table gives:
// a misspelt or missing image would leave that agent with a letter badge.
TEST(EmbeddedAssets, EveryIconTheAgentTableNamesIsBuiltIn) {
    for (const AgentKind& kind : agent_table) {
        SCOPED_TRACE(kind.id);
        // An agent without an icon must not be marked as tinted.
        if (kind.icon.empty()) {
            EXPECT_FALSE(kind.icon_tinted);
            continue;
        }
        ASSERT_FALSE(embedded_asset(kind.icon).empty());
        const Image image = decoded(kind.icon);
        ASSERT_GT(image.width * image.height, 0);
        // Tinting keeps only the alpha, so a tinted picture needs a clear ground.
        if (kind.icon_tinted) {
            EXPECT_GT(alpha_census(image).clear, image.width * image.height / 5);
        }
    }
}

// A pixel is vivid when its channels spread by more than 60 and its alpha exceeds 200; a grey
// pixel (r = g = b) never counts.
bool saturated(const unsigned char* p) {
    return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60 && p[3] > 200;
}

TEST(EmbeddedAssets, ColourPicturesHaveColour) {
    for (std::string_view name : {"claude", "mark", "photo", "tray-connected-22"}) {
        SCOPED_TRACE(name);
        Image image = decoded(name);
        int coloured = 0;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) coloured += saturated(image.at(x, y));
        }
        // At least a quarter of the pixels must be vivid.
        EXPECT_GT(coloured, image.width * image.height / 4);
    }
}

// Nearly opaque, with high red, middling green and low blue; 230, 160, 40 at alpha 255 counts.
bool amber(const unsigned char* p) { return p[3] > 200 && p[0] > 200 && p[1] > 120 && p[1] < 200 && p[2] < 100; }

// The three tray pictures must tell their states apart at every size, down to
// 22 pixels: connected in colour, work in progress grey, and the user's turn
// grey with an amber mark of its own.
TEST(EmbeddedAssets, TrayStatesDifferVisiblyAtEverySize) {
    for (int size : {22, 32, 48, 64}) {
        SCOPED_TRACE(size);
        const std::string suffix = "-" + std::to_string(size);
        Image connected = decoded("tray-connected" + suffix);
        Image working = decoded("tray-working" + suffix);
        Image attention = decoded("tray-attention" + suffix);
        // Equal buffer sizes let one pair of loops index all three images at the same coordinates.
        ASSERT_EQ(working.rgba.size(), connected.rgba.size());
        ASSERT_EQ(attention.rgba.size(), connected.rgba.size());
        int saturated_working = 0, saturated_connected = 0, amber_working = 0, amber_attention = 0, changed = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                saturated_connected += saturated(connected.at(x, y));
                saturated_working += saturated(working.at(x, y));
                amber_working += amber(working.at(x, y));
                amber_attention += amber(attention.at(x, y));
                const unsigned char* a = working.at(x, y);
                const unsigned char* b = attention.at(x, y);
                bool differs = false;
                // A pixel changes between working and attention when any channel, alpha included,
                // moves by more than 64.
                for (int c = 0; c < 4; ++c) differs |= std::abs(a[c] - b[c]) > 64;
                changed += differs;
            }
        }
        // At 22 pixels, connected needs over 161 vivid pixels, working none that are vivid or
        // amber, attention over 40 amber pixels, and over 60 pixels must change.
        EXPECT_GT(saturated_connected, size * size / 3);
        EXPECT_EQ(saturated_working, 0);
        EXPECT_EQ(amber_working, 0);
        EXPECT_GT(amber_attention, size * size / 12);
        EXPECT_GT(changed, size * size / 8);
    }
}

}  // namespace
}  // namespace velmora::gui_assets_test
