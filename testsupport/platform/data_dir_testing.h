#pragma once
// Points the data directory elsewhere even after its first use, as tests and benchmarks do between
// runs; the program settles it once (platform/data_dir.h).
#include <filesystem>

namespace kolvanet {

void replace_data_dir_for_testing(const std::filesystem::path& dir);

}  // namespace kolvanet
