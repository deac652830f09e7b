// How the engine tells the rest of the system what it does: phase, busy flag
// and progress in the View, stops with a retry, desktop notices, the
// SetupError makers, and saving sync-app.json. Engine thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "status/records.h"
#include "status/setup_errors.h"
#include "status/shared_status.h"
#include "util/result.h"

namespace velmora {

struct EngineState;

// Clears percent, and approval_url/approval_opened unless the phase is
// Approving; logs "Now: …" when the phase (or a Stopped detail) changes.
// `also` changes more fields in the same publish.
void set_phase(SharedStatus& shared, Phase phase, std::optional<std::string> detail,
               const std::function<void(View&)>& also = {});
void set_busy(SharedStatus& shared, bool busy);
// Ends a busy step: clears `busy` and drops the Connect, TryAgain and
// Disconnect that arrived while it ran (they were refused as busy).
void end_busy(EngineState& state);
// Only while the phase is SettingUp.
void set_progress(SharedStatus& shared, std::string text, std::optional<std::uint8_t> percent);

// Phase Stopped with `sentence`; a retry in 60 s (offline) or 900 s with one
// attention notice per stretch of trouble.
void stop_and_retry(EngineState& state, std::string sentence, bool offline);
void stop_with_error(EngineState& state, SetupError error);

void notify(SharedStatus& shared, std::string title, std::string body);

// Writes sync-app.json through sync-app.json.tmp (flushed, then renamed).
// Never fails towards the caller: a failure is logged ("Could not save the
// settings: {error}") and the file stays as it was, so the caller's settings,
// which it keeps, are what the next save writes.
void save_settings(const Settings& settings, const std::filesystem::path& base);

}  // namespace velmora
