#ifndef QEL_COMMON_PERCH_PATH_H_
#define QEL_COMMON_PERCH_PATH_H_

// The nested perch's directory under perch_dir (qel/perch_path.h), for the
// tests that place one by hand.

#include <filesystem>
#include <string_view>

namespace qel {

// owlery/<parent>/nested/<name>. Precondition: both are valid perch names.
std::filesystem::path nested_perch_dir(std::string_view parent, std::string_view name);

}  // namespace qel

#endif  // QEL_COMMON_PERCH_PATH_H_
