#pragma once

#include <utility>

namespace dz {

// Runs `f`, and drops any exception it throws: the edge where an event
// handler or a close-sequence step meets code that may throw.
template <typename F>
void runGuarded(F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (...) {
    }
}

// `f` wrapped for a signal connection: no exception leaves the handler.
template <typename F>
auto guarded(F f) {
    return [f = std::move(f)](auto&&...) { runGuarded(f); };
}

}  // namespace dz
