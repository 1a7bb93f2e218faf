#ifndef QEL_COMMON_REGISTRY_H_
#define QEL_COMMON_REGISTRY_H_

// What this library's modules and tests may ask of a Registry beyond its
// public calls: which connection it holds, to tell a kept connection from
// one opened anew.

#include <filesystem>

#include "qel/registry.h"

namespace qel {

// The connection `registry` holds, or nullptr for none.
const void* connection_of(const Registry& registry);

// The owlery whose .registry `registry` holds, or nullptr for none.
const std::filesystem::path* owlery_of(const Registry& registry);

}  // namespace qel

#endif  // QEL_COMMON_REGISTRY_H_
