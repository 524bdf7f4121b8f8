// The receiver's feature words (owned by the receiving role; kept here until it exists).
#include <vorna/core/features.hpp>
#include <vorna/core/servercaps.hpp>

namespace vorna::core {

FeatureList receiver_features() {
  static constexpr std::string_view kWords[] = {"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite", "skip"};
  return offered(kWords);
}

FeatureList pipeline_features() {
  auto off = server_disabled_caps();
  if (has_feature(off, "pipe")) return {};
  FeatureList out{"pipe"};
  if (!has_feature(off, "batch")) out.emplace_back("batch");
  return out;
}

}  // namespace vorna::core
