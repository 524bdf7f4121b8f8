#pragma once
// Feature words: the short words by which the peers agree on optional parts of the protocol.
// Every list this side offers leaves out the words the signaling server disabled.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::core {

using FeatureList = std::vector<std::string>;

// Exact look-up: same bytes, case-sensitive, no trimming.
bool has_feature(std::span<const std::string> list, std::string_view word);
bool has_feature_skip(std::span<const std::string> list);
bool has_feature_catd(std::span<const std::string> list);
bool has_feature_runs(std::span<const std::string> list);
bool has_feature_redial(std::span<const std::string> list);
bool has_feature_st_invite(std::span<const std::string> list);
bool has_feature_one_shot(std::span<const std::string> list);
bool has_feature_batch(std::span<const std::string> list);

// `words` in order, without those in `disabled`.
FeatureList without_words(std::span<const std::string_view> words, std::span<const std::string> disabled);
// `words` in order, without those of server_disabled_caps().
FeatureList offered(std::span<const std::string_view> words);

// "features" of every Catalog page: redial, st-invite, skip, runs, catd.
FeatureList sender_catalog_features();
// Capabilities of the signaling connection offer: redial, fec, cv, cvlayer, st-invite, skip.
FeatureList connection_offer_caps();

// The receiver's own words: redial, zstd, lz4, cv, cvlayer, fec, st-invite, skip.
FeatureList receiver_features();
// "pipe" then "batch", each unless disabled; empty when "pipe" is disabled.
FeatureList pipeline_features();
// "features" of the receiver's Select: receiver_features(), then "catd" when the catalog
// listed it, then pipeline_features() for folder-sync receivers and batch requests.
FeatureList select_features(std::span<const std::string> catalog_features, bool with_pipeline);

// "skip": both the catalog and the receiver's own list hold it.
bool skip_agreed(std::span<const std::string> catalog_features, std::span<const std::string> own_features);
// "runs": the catalog holds it, skip is agreed, no "one-shot", and runs are not switched off
// locally (VORNA_RUNS "0").
bool runs_agreed(std::span<const std::string> catalog_features, bool skip_is_agreed, bool runs_switched_off);
// The sender may send the selection in pipelined form.
bool pipelined_selection_allowed(std::span<const std::string> select_features, bool redial_is_agreed,
                                 bool skip_is_agreed, bool fec_is_agreed);

}  // namespace vorna::core
