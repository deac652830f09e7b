/*
 * Reads /proc to take snapshots of processes. Stat files are parsed into state, parent and start
 * time, every numbered /proc entry becomes a table row, and the table's parent links are walked to
 * find a process's descendants. Other functions read one process's exe link, environ and cmdline,
 * and derive program names from the first two arguments and the exe target. Each reader turns an
 * unreadable or malformed file into an empty or absent result, and nothing is kept between calls,
 * so each call reads /proc afresh.
 */
#include "procs/proc_info.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "util/file_io.h"
#include "util/utf8.h"

namespace velmora {

namespace {

// For example, pid 42 and "stat" give "/proc/42/stat".
std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12x" and "" give none. For a signed T a leading '-' is
    // accepted, which is why callers reject pids <= 0 themselves.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    // The command name sits in parentheses and may itself hold blanks and
    // parentheses, so the fields are counted from the last ")".
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // With the command name "a) b", the line "42 (a) b) S 1 ..." splits at the last ")", so rest
    // is " S 1 ...".
    std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    // Fields 3 (state) to 22 (starttime) of proc(5), separated by single blanks.
    std::string_view fields[20];
    for (size_t i = 0; i < 20; ++i) {
        const size_t blank = rest.find(' ');
        fields[i] = rest.substr(0, blank);
        if (blank == std::string_view::npos) {
            // Only the 20th field may end the text; a missing blank before it means too few
            // fields. Text after field 22 is left in rest and ignored.
            if (i != 19) return std::nullopt;
            rest = {};
        } else {
            rest.remove_prefix(blank + 1);
        }
    }
    // fields[0] is field 3 (state), fields[1] field 4 (ppid) and fields[19] field 22 (starttime).
    if (fields[0].size() != 1) return std::nullopt;
    auto ppid = parse_decimal<pid_t>(fields[1]);
    auto start = parse_decimal<std::uint64_t>(fields[19]);
    if (!ppid || !start) return std::nullopt;
    return ProcStat{.state = fields[0][0], .ppid = *ppid, .start_time = *start};
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = read_file(proc_file(pid, "stat"));
    if (!text) return std::nullopt;
    return parse_proc_stat(*text);
}

std::vector<ProcEntry> process_table() {
    std::vector<ProcEntry> table;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            // Non-numeric entries such as "self" fail the parse and are skipped.
            auto pid = parse_decimal<pid_t>(entry->d_name);
            if (!pid || *pid <= 0) continue;
            // A process that ended between readdir and this read is left out without notice.
            if (auto stat = read_proc_stat(*pid))
                table.push_back(ProcEntry{.id = {*pid, stat->start_time}, .ppid = stat->ppid, .state = stat->state});
        }
        ::closedir(dir);
    }
    return table;
}

std::vector<ProcessIdentity> descendant_processes(pid_t pid) {
    // Built from a single snapshot, so every parent link comes from the same pass over /proc.
    std::unordered_multimap<pid_t, ProcessIdentity> children;  // parent -> child
    for (const ProcEntry& entry : process_table()) children.emplace(entry.ppid, entry.id);

    std::vector<ProcessIdentity> found;
    // Marking each pid as seen, starting with `pid` itself, keeps the walk finite even when the
    // non-atomic snapshot holds a parent loop or a repeated pid.
    std::unordered_set<pid_t> seen{pid};
    // A depth-first walk on an explicit stack. For example, with 10 a child of 1 and 11 a child of
    // 10, pid 1 yields 10 and 11.
    std::vector<pid_t> stack{pid};
    while (!stack.empty()) {
        const pid_t parent = stack.back();
        stack.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (!seen.insert(it->second.pid).second) continue;
            found.push_back(it->second);
            stack.push_back(it->second.pid);
        }
    }
    return found;
}

std::vector<pid_t> descendant_pids(pid_t pid) {
    std::vector<pid_t> pids;
    for (const ProcessIdentity& id : descendant_processes(pid)) pids.push_back(id.pid);
    return pids;
}

std::optional<std::filesystem::path> process_exe(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string link = proc_file(pid, "exe");
    // readlink returns a byte count without a terminating NUL. A count equal to the buffer size
    // may be truncated, so the buffer doubles (256, 512, 1024, ...) until the target fits.
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return std::filesystem::path(std::move(target));
        }
        target.resize(target.size() * 2);  // possibly truncated: try a larger buffer
    }
}

bool environment_has(pid_t pid, const std::vector<std::string>& entries) {
    if (pid <= 0) return false;
    auto text = read_file(proc_file(pid, "environ"));
    if (!text) return false;
    // Each entry is compared whole as "NAME=value"; an empty `entries` list gives true for any
    // readable environment.
    std::unordered_set<std::string_view> present;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const size_t nul = rest.find('\0');
        present.insert(rest.substr(0, nul));
        // A last entry without a trailing NUL is still counted.
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    for (const std::string& entry : entries)
        if (!present.contains(entry)) return false;
    return true;
}

std::vector<std::string> process_cmdline(pid_t pid) {
    std::vector<std::string> args;
    if (pid <= 0) return args;
    auto text = read_file(proc_file(pid, "cmdline"));
    if (!text) return args;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const size_t nul = rest.find('\0');
        std::string_view piece = rest.substr(0, nul);
        // Consecutive NULs and the final NUL would give empty pieces, which are dropped.
        if (!piece.empty()) args.push_back(utf8_lossy(piece));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return args;
}

std::optional<std::string> exe_file_name(std::string_view path) {
    // The last component, ignoring empty and "." components as path
    // components do; "..", or no component at all, names no file.
    std::string_view last;
    // Scans from the right. "a/b/./" gives the pieces "", "." and then "b", so the result is "b";
    // "/" gives only "", which leaves none.
    while (!path.empty()) {
        const size_t slash = path.rfind('/');
        std::string_view piece = slash == std::string_view::npos ? path : path.substr(slash + 1);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (piece.empty() || piece == ".") continue;
        last = piece;
        break;
    }
    if (last.empty() || last == "..") return std::nullopt;

    // Repeated marks are all stripped: "node (deleted) (deleted)" becomes "node".
    std::string name = utf8_lossy(last);
    // The kernel marks the executable link of a process whose file was
    // deleted or replaced; the mark is not part of the name.
    constexpr std::string_view deleted = " (deleted)";
    while (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
}

std::vector<std::string> cmdline_names(pid_t pid) {
    std::vector<std::string> names;
    const std::vector<std::string> args = process_cmdline(pid);
    // Later arguments are user data (a shell's command text, a file to open)
    // and never identify the program.
    for (size_t i = 0; i < args.size() && i < 2; ++i)
        if (auto name = exe_file_name(args[i])) names.push_back(std::move(*name));
    // The exe name is added last even when it repeats one from the arguments. For example,
    // "/usr/bin/bash" as the first argument and as the exe give "bash" twice.
    if (auto exe = process_exe(pid))
        if (auto name = exe_file_name(exe->native())) names.push_back(std::move(*name));
    return names;
}

}  // namespace velmora
