#include "net/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "home/paths.h"
#include "status/setup_errors.h"
#include "util/file_io.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Writes the body into the partial file, created only once the response's
// headers are in (so a refused or failed request leaves no file behind).
class PartialFileSink final : public BodySink {
public:
    PartialFileSink(const DownloadRequest& request, fs::path partial)
        : request_(request), partial_(std::move(partial)) {}

    bool start(const HttpResponse& response) override {
        expected = response.content_length;
        file.reset(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file) {
            io_error = fail_errno("create " + path_text(partial_), errno).value();
            return false;
        }
        return true;
    }

    bool write(std::span<const char> bytes) override {
        if (!write_all(file.get(), std::string_view(bytes.data(), bytes.size()))) {
            io_error = fail_errno("write " + path_text(partial_), errno).value();
            return false;
        }
        count += bytes.size();
        report_percent();
        return true;
    }

    bool cancelled() override { return request_.cancelled && request_.cancelled(); }

    UniqueFd file;
    std::optional<std::uint64_t> expected;
    std::uint64_t count = 0;
    std::optional<Error> io_error;

private:
    void report_percent() {
        if (!request_.on_percent || !expected || *expected == 0) return;
        const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, count * 100 / *expected));
        if (last_percent_ && *last_percent_ == percent) return;
        last_percent_ = percent;
        request_.on_percent(percent);
    }

    const DownloadRequest& request_;
    fs::path partial_;
    std::optional<std::uint8_t> last_percent_;
};

// A failure of the disk while downloading: "{step}: {error}", told as the
// disk being full when it is.

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

fs::path partial_path(const fs::path& destination) {
    fs::path partial = destination;
    partial.replace_extension("partial");
    return partial;
}

SetupResult<void> download_file(const DownloadRequest& request) {
    const std::string& label = request.label;
    if (!url_allowed(request.url))
        return tl::unexpected(
            sentence::failure(sentence::not_available, label + ": refusing " + redact_address(request.url)));
    // A folder that cannot be made (no inode is left for it, say) shows
    // later only as a file that cannot be created in it, for want of the
    // folder; its own reason is the one to tell.
    std::optional<Error> folder_error;
    {
        std::error_code ec;
        fs::create_directories(request.destination.parent_path(), ec);
        if (ec)
            folder_error =
                Error{"make " + path_text(request.destination.parent_path()) + ": " + ec.message(), ec.value()};
    }
    const fs::path partial = partial_path(request.destination);
    PartialFileSink sink(request, partial);
    auto client = http_agent(request.limits);
    auto got = client.get(request.url, {}, sink);

    if (!got) {
        HttpFailure& failure = got.error();
        if (sink.io_error) {
            // A write that failed (a full disk, most often) leaves a part
            // that nothing will use, taking the space that ran out.
            sink.file.reset();
            remove_quietly(partial);
            return tl::unexpected(setup_error_from_io(
                label, folder_error && sink.io_error->code == ENOENT ? *folder_error : *sink.io_error));
        }
        if (failure.kind == HttpFailure::Kind::cancelled) {
            sink.file.reset();
            remove_quietly(partial);
            return tl::unexpected(sentence::failure(sentence::setup_generic, label + ": cancelled"));
        }
        // A body cut short of its announced length is judged by the length
        // check below, like any other short download.
        const bool short_body = failure.kind == HttpFailure::Kind::short_body && sink.expected;
        if (!short_body) {
            if (!failure.in_body) return tl::unexpected(setup_error_from_http(std::move(failure), label));
            sink.file.reset();
            remove_quietly(partial);
            return tl::unexpected(sentence::failure(sentence::could_not_reach, label + ": " + failure.text));
        }
    }

    // The last bytes may reach the disk only here, and fail as a write does.
    auto write_failed = [&](std::string_view step) {
        const Error error = fail_errno(std::string(step) + " " + path_text(partial), errno).value();
        sink.file.reset();
        remove_quietly(partial);
        return tl::unexpected(setup_error_from_io(label, error));
    };
    if (::fsync(sink.file.get()) != 0) return write_failed("flush");
    if (::close(sink.file.release()) != 0) return write_failed("close");
    if (sink.expected && sink.count != *sink.expected) {
        remove_quietly(partial);
        return tl::unexpected(sentence::failure(
            sentence::damaged,
            label + ": got " + std::to_string(sink.count) + " of " + std::to_string(*sink.expected) + " bytes"));
    }
    if (::rename(partial.c_str(), request.destination.c_str()) != 0)
        return tl::unexpected(setup_error_from_io(
            label,
            fail_errno("rename " + path_text(partial) + " to " + path_text(request.destination), errno).value()));
    return {};
}

SetupResult<void> download_app_update(const std::string& url, const fs::path& destination,
                                      const std::atomic<bool>& quitting) {
    return download_file(DownloadRequest{
        .url = url,
        .destination = destination,
        .label = "downloading the new version of the app",
        .cancelled = [&quitting] { return quitting.load(); },
        .on_percent = {},
        .limits = {},
    });
}

}  // namespace velmora
