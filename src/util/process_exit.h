// Leaving a process that may still have detached threads running.
#pragma once

namespace velmora {

// Flushes stdio and ends the process with `code` at once, without static
// destructors or atexit handlers: the agent's engine, connection and reader
// threads may still be running and must not see libraries and globals torn
// down under them. A sanitizer build runs its leak check first, which
// otherwise only runs from atexit.
[[noreturn]] void leave_process(int code) noexcept;

}  // namespace velmora
