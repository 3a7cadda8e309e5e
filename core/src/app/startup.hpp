#pragma once

#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

#include <memory>

namespace cq {

// The start-up shared by the GUI program and the headless driver, in this order: create the
// state with the stored sign-in session, delete the clips an earlier run left behind, start the
// background tasks. The tasks hold their own references and are never awaited.
std::shared_ptr<AppState> start_core(Runtime& runtime);

// The clean-up step alone: empties the clips folder (with the user's own OBS, deletes nothing
// this run did not save) and prints the "[clips]" line when any file went. A missing clips
// folder is silently skipped.
void clear_leftover_clips();

}  // namespace cq
