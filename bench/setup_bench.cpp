// The setup steps the agent runs, callable on archives that no build
// trusts: the benchmark's synthetic Node.js release and package. The digest
// comes on the command line of this separate program only; the agent itself
// trusts nothing but the digests built into it, and no environment variable
// changes them. Driven by bench/setup.py.
//
// Usage:
//   setup_bench node BASE URL SHA256     the whole Node.js step into BASE/runtime
//   setup_bench sync ARCHIVE TARGET      sync.tgz's check pass, then its extract pass
// On success it prints "peak_kib N": its own peak resident memory (VmHWM),
// which, unlike a parent's view of it, never counts the memory of whoever
// started it.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/node_runtime.h"
#include "engine/sync_archive.h"

namespace {

int report(const velmora::SetupError& error) {
    std::fprintf(stderr, "setup_bench: %s\n", error.detail.c_str());
    return 1;
}

int done() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) std::printf("peak_kib %s\n", line.substr(6, line.size() - 9).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    const std::string_view step = argc > 1 ? argv[1] : "";
    if (step == "node" && argc == 5) {
        auto installed = install_node(NodeInstall{
            .base = argv[2],
            .url = argv[3],
            .sha256 = std::string(argv[4]),
            .cancelled = {},
            .progress = {},
        });
        return installed ? done() : report(installed.error());
    }
    if (step == "sync" && argc == 4) {
        auto checked = check_sync_tgz(argv[2]);
        if (!checked) return report(checked.error());
        std::error_code ec;
        std::filesystem::create_directories(argv[3], ec);
        auto extracted = extract_sync_tgz(argv[2], argv[3]);
        return extracted ? done() : report(extracted.error());
    }
    std::fprintf(stderr, "usage: setup_bench node BASE URL SHA256 | setup_bench sync ARCHIVE TARGET\n");
    return 2;
}
