#include "util/std_output.h"

#include <unistd.h>

#include "util/file_io.h"

namespace velmora {

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace velmora
