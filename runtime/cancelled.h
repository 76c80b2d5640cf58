#pragma once
// The exception that ends an engine run when the user asked to stop. Engines
// of every layer throw it from their cancel checks (the terrain cancel context,
// the tree kernels); the tool runners, the workflow and the Catalog catch it
// and report a cancelled run rather than a failure. Header-only, so throwing it
// adds no link dependency.

#include <exception>

namespace forestseg {

struct Cancelled : std::exception {
    Cancelled() = default;
    const char* what() const noexcept override { return "Tree processing cancelled"; }
};

} // namespace forestseg
