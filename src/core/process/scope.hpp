#pragma once

// The work one request (or any other unit that may be cancelled as a whole) does outside this
// process: a kill switch that every child run inside the unit picks up, and the temporary paths
// the unit made, removed when it ends or when the owner gives up on it.
//
//   auto scope = std::make_shared<process::Scope>();
//   {
//       process::ScopeBinding bind(scope);   // this thread works for `scope` now
//       ... process::run(cmd) ...            // killed when scope->cancel() fires
//       process::track_temporary(dir);       // removed by scope->remove_temporaries()
//   }
//   scope->cancel();                         // from any thread: kills the unit's children
//
// A child started by `run` on a thread bound to a scope is killed (its whole group) when the
// scope is cancelled, in addition to its own Command::kill_switch; a run that starts after the
// cancel starts nothing (Result::started false, killed true). Call sites need no change.
//
// Thread-safety: a Scope may be cancelled and its temporaries added or removed from any thread.
// A binding is per thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/process/child.hpp"

namespace quorvane::core::process {

class Scope {
public:
    Scope();
    // Removes what is still tracked.
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Kills the children of every run in this scope, now and later. Idempotent, never throws.
    void cancel() noexcept;
    bool cancelled() const noexcept { return kill_switch_->fired(); }
    const std::shared_ptr<KillSwitch>& kill_switch() const noexcept { return kill_switch_; }

    // Remembers a file or directory to remove with remove_temporaries().
    void add_temporary(std::filesystem::path path);
    // Removes every tracked path (directories with their contents); failures are ignored.
    // Never throws.
    void remove_temporaries() noexcept;

private:
    std::shared_ptr<KillSwitch> kill_switch_;
    std::mutex mutex_;
    std::vector<std::filesystem::path> temporaries_;
};

// Binds the calling thread to `scope` for the binding's life (the previous binding comes back
// afterwards). A null scope leaves the thread unbound for the binding's life.
class ScopeBinding {
public:
    explicit ScopeBinding(std::shared_ptr<Scope> scope);
    ~ScopeBinding();
    ScopeBinding(const ScopeBinding&) = delete;
    ScopeBinding& operator=(const ScopeBinding&) = delete;

private:
    std::shared_ptr<Scope> previous_;
};

// The scope the calling thread is bound to, or null.
std::shared_ptr<Scope> current_scope();

// Tracks `path` in the calling thread's scope; does nothing without one.
void track_temporary(const std::filesystem::path& path);

}  // namespace quorvane::core::process
