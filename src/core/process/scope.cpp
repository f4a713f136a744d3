/*
 * Ties child processes and temporary paths to one unit of work. A thread-local pointer names the
 * calling thread's scope; a binding swaps that pointer and puts the old one back, and
 * track_temporary reaches the scope through it.
 */
#include "core/process/scope.hpp"

#include <system_error>
#include <utility>

namespace quorvane::core::process {

namespace {
thread_local std::shared_ptr<Scope> t_scope;
}  // namespace

Scope::Scope() : kill_switch_(std::make_shared<KillSwitch>()) {}

Scope::~Scope() { remove_temporaries(); }

void Scope::cancel() noexcept { kill_switch_->kill(); }

void Scope::add_temporary(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    temporaries_.push_back(std::move(path));
}

void Scope::remove_temporaries() noexcept {
    std::vector<std::filesystem::path> paths;
    {
        std::lock_guard lock(mutex_);
        // Taking the list out first keeps the slow deletion outside the mutex, and a second call
        // finds nothing to do.
        paths.swap(temporaries_);
    }
    for (const auto& p : paths) {
        std::error_code ignored;
        std::filesystem::remove_all(p, ignored);
    }
}

ScopeBinding::ScopeBinding(std::shared_ptr<Scope> scope) : previous_(std::move(t_scope)) {
    t_scope = std::move(scope);
}

ScopeBinding::~ScopeBinding() { t_scope = std::move(previous_); }

std::shared_ptr<Scope> current_scope() { return t_scope; }

void track_temporary(const std::filesystem::path& path) {
    if (t_scope) t_scope->add_temporary(path);
}

}  // namespace quorvane::core::process
