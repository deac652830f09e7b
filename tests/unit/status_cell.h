// A shared status cell as the agent makes one, with the receiving end of the
// engine's inbox kept for the test: what the cell posts to the engine can be
// read back from `engine.second`.
#pragma once

#include <memory>
#include <utility>

#include "status/shared_status.h"

namespace velmora {

struct StatusCell {
    std::pair<EngineChannel::Sender, EngineChannel::Receiver> engine = EngineChannel::make();
    std::shared_ptr<SharedStatus> status =
        std::make_shared<SharedStatus>(BaseDir{"/tmp/x", false}, View{}, engine.first);
};

}  // namespace velmora
