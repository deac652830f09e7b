#include "gui/image_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

// The one translation unit that holds the image coder; kept static so that
// no other library's copy of it can clash.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include <fmt/format.h>

#include "util/file_io.h"
#include "util/unique_fd.h"

namespace velmora {

namespace {

void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Writes `bytes` to a new file beside `path`, then renames it over `path`:
// an earlier picture there is replaced whole or left as it was (a full disk
// never leaves it cut short), a symbolic link there is replaced rather than
// followed, and nothing ever opens a FIFO or a device under that name. The
// temporary name is short, so only the target's own name can be too long.
[[nodiscard]] Result<void> replace_file(const std::string& path, std::string_view bytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return fail(path + " exists and is not a regular file");
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();  // empty: the working folder
    for (int attempt = 0;; ++attempt) {
        const std::string temp = (folder / fmt::format(".velmora-screenshot-{}-{}.tmp", ::getpid(), attempt)).native();
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd && errno == EEXIST && attempt < 100) continue;  // left by an earlier process of the same id
        if (!fd) return fail_errno("create " + temp, errno);
        const bool written = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
        const int write_error = errno;
        fd.reset();
        if (!written) {
            ::unlink(temp.c_str());
            return fail_errno("write " + temp, write_error);
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const int rename_error = errno;
            ::unlink(temp.c_str());
            return fail_errno("rename " + temp + " to " + path, rename_error);
        }
        return {};
    }
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

Result<RgbaImage> decode_image(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return fail("no image data");
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    if (pixels == nullptr) return fail(stbi_failure_reason());
    RgbaImage image{width, height, {}};
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

void whiten(RgbaImage& image) {
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        image.rgba[i] = 255;
        image.rgba[i + 1] = 255;
        image.rgba[i + 2] = 255;
    }
}

ScreenshotFormat screenshot_format(std::string_view path) {
    if (ends_with_ignoring_case(path, ".png")) return ScreenshotFormat::Png;
    if (ends_with_ignoring_case(path, ".jpg") || ends_with_ignoring_case(path, ".jpeg")) return ScreenshotFormat::Jpeg;
    return ScreenshotFormat::Unknown;
}

Result<void> save_screenshot(const RgbaImage& shot, const std::string& path) {
    const ScreenshotFormat format = screenshot_format(path);
    if (format == ScreenshotFormat::Unknown) return fail("not a .png, .jpg or .jpeg name: " + path);
    const std::size_t needed =
        static_cast<std::size_t>(std::max(shot.width, 0)) * static_cast<std::size_t>(std::max(shot.height, 0)) * 4;
    if (shot.width <= 0 || shot.height <= 0 || shot.rgba.size() < needed) return fail("too few pixels");
    std::vector<std::uint8_t> encoded;
    const int ok =
        format == ScreenshotFormat::Png
            ? stbi_write_png_to_func(append_bytes, &encoded, shot.width, shot.height, 4, shot.rgba.data(),
                                     shot.width * 4)
            : stbi_write_jpg_to_func(append_bytes, &encoded, shot.width, shot.height, 4, shot.rgba.data(), 92);
    if (ok == 0 || encoded.empty()) return fail("could not encode the image");
    return replace_file(path, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
}

}  // namespace velmora
