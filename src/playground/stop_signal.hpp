#pragma once

// The workbench's long-running sub-commands stop on the process's one stop request.
#include "core/stop_signal.hpp"

namespace quorvane::playground {

using StopSignal = core::StopSignal;

}  // namespace quorvane::playground
