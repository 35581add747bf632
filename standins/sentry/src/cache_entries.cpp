#include <algorithm>
#include <system_error>

#include "internal.h"

namespace sentry_standin {

namespace fs = std::filesystem;

std::vector<CachedEnvelope> ReadCachedEnvelopes(const fs::path& folder, std::size_t limit) {
  std::error_code error;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".envelope") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<CachedEnvelope> envelopes;
  for (const fs::path& file : files) {
    // Only what the cache itself could have written: a regular envelope within its size
    // limit. Anything else in the cache is left where it is and never sent.
    CachedEnvelope envelope{file, {}};
    if (ReadRegularFile(file, limit, envelope.body)) envelopes.push_back(std::move(envelope));
  }
  return envelopes;
}

}  // namespace sentry_standin
