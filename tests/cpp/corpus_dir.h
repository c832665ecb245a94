#pragma once

#include <filesystem>

namespace sdf::test {

// The folder of real engine-written files (../shared/corpus beside the repository), as the build
// names it; empty when the build names none, and the tests that read it then skip.
#ifdef TAMARACK_CORPUS_DIR
inline const std::filesystem::path kCorpusDir = TAMARACK_CORPUS_DIR;
#else
inline const std::filesystem::path kCorpusDir;
#endif

}  // namespace sdf::test
