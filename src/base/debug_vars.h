// Named live figures of the process (counters, queue lengths), published by
// subsystems and shown by the profiling listener. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::base {

// Registers (or replaces) the figure `name`; `fn` is called on each read.
void PublishFigure(const std::string& name, std::function<int64_t()> fn);
// Removes the figure `name`.
void UnpublishFigure(const std::string& name);
// The current value of every figure, sorted by name.
std::vector<std::pair<std::string, int64_t>> ReadFigures();

}  // namespace quorvel::base
