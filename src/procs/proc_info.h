// Reading other processes through /proc: the parent links and start times of
// every process, and one process's executable and command line. Snapshots
// only: nothing here keeps state, logs or fails towards the caller; an
// unreadable entry reads as absent. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The fields of /proc/<pid>/stat that this program uses.
struct ProcStat {
    char state = '?';  // 'R', 'S', 'Z', ...
    pid_t ppid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot
};

// A process id together with its start time names one process for as long as
// the system runs, even after the id has been reused.
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t start_time = 0;
};

// Parses the text of a stat file; none when it is malformed.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text);
// Reads /proc/<pid>/stat; none when it is unreadable or malformed.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(pid_t pid);

// One row of the process table.
struct ProcEntry {
    ProcessIdentity id;
    pid_t ppid = 0;
    char state = '?';  // as in ProcStat: 'Z' for one that has ended and awaits its reaping
};

// Every process that /proc lists and whose stat file could be read; empty when
// /proc cannot be read. Not atomic: processes come and go while it is read.
std::vector<ProcEntry> process_table();

// Every process whose chain of parents leads to `pid` (not `pid` itself), each
// once, in no particular order; empty when /proc cannot be read.
std::vector<ProcessIdentity> descendant_processes(pid_t pid);
std::vector<pid_t> descendant_pids(pid_t pid);

// The target of /proc/<pid>/exe; none for a gone process, another user's
// process or a kernel thread.
[[nodiscard]] std::optional<std::filesystem::path> process_exe(pid_t pid);

// Whether the environment `pid` was started with (/proc/<pid>/environ) holds
// every one of `entries` ("NAME=value", compared whole). False when it cannot
// be read (a gone process, another user's).
bool environment_has(pid_t pid, const std::vector<std::string>& entries);

// The NUL-separated arguments of /proc/<pid>/cmdline without empty pieces,
// invalid UTF-8 replaced by U+FFFD; empty when unreadable.
std::vector<std::string> process_cmdline(pid_t pid);

// The last component of `path` as text with every trailing " (deleted)"
// removed; none when the path has no last component ("/", "", "a/..").
std::optional<std::string> exe_file_name(std::string_view path);

// The file names of the first two arguments, then that of the executable: the
// names by which a process can be recognised whatever launched it.
std::vector<std::string> cmdline_names(pid_t pid);

}  // namespace velmora
