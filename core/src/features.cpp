/*
 * Decides which optional protocol features are named to the other side and which ones a transfer
 * may use. Offer lists start from fixed words and lose those that server_disabled_caps switches
 * off. The agreement checks combine such lists with the results of earlier checks, so skip has to
 * be settled before runs, and redial, skip and fec before pipelined selection.
 */
#include <vorna/core/features.hpp>

#include <algorithm>

#include <vorna/core/servercaps.hpp>

namespace vorna::core {

// Compares whole words, with case, so "Skip" is not "skip"; an empty list has no feature.
bool has_feature(std::span<const std::string> list, std::string_view word) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& w) { return w == word; });
}
bool has_feature_skip(std::span<const std::string> l) { return has_feature(l, "skip"); }
bool has_feature_catd(std::span<const std::string> l) { return has_feature(l, "catd"); }
bool has_feature_runs(std::span<const std::string> l) { return has_feature(l, "runs"); }
bool has_feature_redial(std::span<const std::string> l) { return has_feature(l, "redial"); }
bool has_feature_st_invite(std::span<const std::string> l) { return has_feature(l, "st-invite"); }
bool has_feature_one_shot(std::span<const std::string> l) { return has_feature(l, "one-shot"); }
bool has_feature_batch(std::span<const std::string> l) { return has_feature(l, "batch"); }

// Keeps the order of words; a disabled word that is not in words has no effect.
FeatureList without_words(std::span<const std::string_view> words, std::span<const std::string> disabled) {
  FeatureList out;
  for (auto w : words)
    if (!has_feature(disabled, w)) out.emplace_back(w);
  return out;
}

FeatureList offered(std::span<const std::string_view> words) {
  auto off = server_disabled_caps();
  return without_words(words, off);
}

FeatureList sender_catalog_features() {
  static constexpr std::string_view kWords[] = {"redial", "st-invite", "skip", "runs", "catd"};
  return offered(kWords);
}

FeatureList connection_offer_caps() {
  static constexpr std::string_view kWords[] = {"redial", "fec", "cv", "cvlayer", "st-invite", "skip"};
  return offered(kWords);
}

FeatureList select_features(std::span<const std::string> catalog_features, bool with_pipeline) {
  auto off = server_disabled_caps();
  static constexpr std::string_view kCatd[] = {"catd"};
  FeatureList out = receiver_features();
  // catd is answered only when the catalog named it and it is not switched off here. The pipeline
  // words below are added just as pipeline_features returns them.
  if (has_feature_catd(catalog_features))
    for (auto& w : without_words(kCatd, off)) out.push_back(w);
  if (with_pipeline)
    for (auto& w : pipeline_features()) out.push_back(w);
  return out;
}

bool skip_agreed(std::span<const std::string> catalog_features, std::span<const std::string> own_features) {
  return has_feature_skip(catalog_features) && has_feature_skip(own_features);
}

// With skip agreed and runs not switched off, a catalog of skip and runs passes; adding one-shot
// to it makes the result false.
bool runs_agreed(std::span<const std::string> catalog_features, bool skip_is_agreed, bool runs_switched_off) {
  return has_feature_runs(catalog_features) && skip_is_agreed && !has_feature_one_shot(catalog_features) &&
         !runs_switched_off;
}

bool pipelined_selection_allowed(std::span<const std::string> select_features, bool redial_is_agreed,
                                 bool skip_is_agreed, bool fec_is_agreed) {
  auto off = server_disabled_caps();
  // A word switched off here wins over the flags passed in: with "skip" disabled the answer is
  // false even if skip_is_agreed is true.
  for (auto w : {"pipe", "batch", "redial", "skip"})
    if (has_feature(off, w)) return false;
  return has_feature(select_features, "pipe") && has_feature_batch(select_features) && redial_is_agreed &&
         skip_is_agreed && !fec_is_agreed;
}

}  // namespace vorna::core
