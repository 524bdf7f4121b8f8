#include "vorna/send/selection.hpp"

#include <algorithm>
#include <cctype>

#include "vorna/base/bytes.hpp"
#include "vorna/base/env.hpp"
#include "vorna/catalog/serve.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/core/features.hpp"
#include "vorna/core/servercaps.hpp"
#include "vorna/send/multilane.hpp"
#include "vorna/send/offered_view.hpp"
#include "vorna/send/replies.hpp"
#include "vorna/send/runs.hpp"
#include "vorna/transfer/compress.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {

using wire::FrameType;

bool fec_from_env() {
  auto v = env_get("VORNA_FEC");
  if (!v) return false;
  std::string t(utf8::trim_space(*v));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(t.empty() || t == "0" || t == "off" || t == "false");
}

Negotiated negotiate(const core::Select& sel, uint8_t compression, const ConnectionFacts& facts) {
  Negotiated n;
  auto disabled = core::server_disabled_caps();
  for (const auto& w : sel.features)
    if (std::find(disabled.begin(), disabled.end(), w) == disabled.end()) n.peer_features.push_back(w);
  auto has = [&](std::string_view w) { return core::has_feature(n.peer_features, w); };
  n.redial = has("redial");
  n.cv = has("cv");
  n.cv_layer = has("cvlayer");
  n.skip = has("skip");
  n.fec = fec_from_env() && !facts.relayed && has("fec");
  if (compression == 2 && has("lz4"))
    n.codec = core::kCodecLz4;
  else if (compression != 0 && compression != 2 && has("zstd"))
    n.codec = core::kCodecZstd;
  bool pipeline_off = !transfer::compress_gate_from_env("VORNA_PIPELINE");
  n.runs = has("pipe") && has("batch") && n.redial && n.skip && !n.fec && !facts.runs_forbidden && !pipeline_off;
  return n;
}

namespace {

constexpr std::string_view kNotOfferedText = "the request names a file that is not offered";

std::string display_name(const core::FileManifest& m) { return m.rel_path.empty() ? m.name : m.rel_path; }

bool run_eligible(const core::FileManifest& m) {
  return !m.pending && m.chunk_count <= 1 && m.size >= 0 && static_cast<uint64_t>(m.size) <= kRunFileMax;
}

bool stops_queue(const std::string& failure, const ConnectionFacts& facts) {
  if (failure == kPausedMarker) return true;
  if (!facts.peer_mobile) return false;
  auto k = static_cast<unsigned>(core::classify_error_text(failure));
  return k >= 17 && k <= 26;
}

// The prepared file is still the one the catalog offered.
bool matches_offer(const core::FileManifest& offered, const core::FileManifest& got) {
  if (!core::validate_manifest(got)) return false;
  if (got.name != offered.name || got.rel_path != offered.rel_path || got.size != offered.size) return false;
  if (!offered.pending &&
      (got.root_hash != offered.root_hash || got.chunk_size != offered.chunk_size || got.chunk_count != offered.chunk_count))
    return false;
  return true;
}

rt::Task<Result<void>> write_select_end(ControlChannel& ch, uint64_t req) {
  const std::string end = core::select_end_to_json(core::SelectEnd{req});
  co_return co_await wire::write_frame(ch.send(), FrameType::SelectEnd, bytes_of(end));
}

// The Skips that refuse a Select naming a file the receiver was never offered: one per file it
// names, in the order a queue would take them; none without skip.
std::vector<std::string> refusal_skips(const core::Select& sel, bool skip) {
  if (!skip) return {};
  std::vector<int64_t> named = sel.indices;
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<std::string> out;
  for (int64_t i : named)
    out.push_back(core::skip_to_json(core::Skip{i, std::string(core::codes::kBadFrame), std::string(kNotOfferedText)}));
  return out;
}

rt::Task<Result<void>> serve_selection(const SelectionConfig& cfg, SelectionState& st, ControlChannel& ch,
                                       const core::Select& sel, rt::Watch<uint8_t>& delta_permission) {
  auto& progress = *cfg.progress;
  // 2..4. Features; the delta decision on the first Select only.
  Negotiated neg = negotiate(sel, cfg.compression, cfg.facts);
  if (!st.first_select_seen) {
    st.first_select_seen = true;
    delta_permission.set(core::has_feature(neg.peer_features, "catd") ? catalog::kDeltaYes : catalog::kDeltaNo);
  }
  progress.invite_accepted = core::has_feature(neg.peer_features, "st-invite") ? 1 : 0;
  st.negotiated = neg;
  if (neg.runs && cfg.conn) neg.lane = std::make_shared<LaneHelloStream>(cfg.conn, cfg.progress);

  // 5. The queue. Its indices are positions in the receiver's copy of the catalog, which lags
  // the live one (a file taken out of the live catalog moves the later ones down before the
  // receiver hears of it) and may lag what was written to it by a delta or two.
  const OfferedView* view = ch.offered();
  // Without a view the live list is the receiver's; with one, only the asked files are copied
  // (a receiver that asks file by file must not cost a copy of the whole list each time).
  std::vector<core::FileManifest> manifests;
  if (!view) manifests = catalog::catalog_file_manifests_at(*cfg.catalog);
  const size_t known = view ? view->known_size() : manifests.size();
  std::vector<uint64_t> queue;
  if (sel.all) {
    for (uint64_t i = 0; i < known; ++i) queue.push_back(i);
  } else {
    const bool outside = std::any_of(sel.indices.begin(), sel.indices.end(),
                                     [&](int64_t i) { return i < 0 || static_cast<uint64_t>(i) >= known; });
    if (outside) {
      // Served not at all, but answered as the receiver waits: each file it names passed over
      // (when skip was agreed) in queue order, and a numbered Select closed.
      for (const auto& skip : refusal_skips(sel, neg.skip))
        if (!(co_await wire::write_frame(ch.send(), FrameType::Skip, bytes_of(skip)))) co_return Result<void>{};
      if (sel.req != 0) (void)co_await write_select_end(ch, sel.req);
      co_return Result<void>{};
    }
    for (int64_t i : sel.indices) queue.push_back(static_cast<uint64_t>(i));
    std::sort(queue.begin(), queue.end());
    queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
  }
  // What the receiver holds at each position: a file is served only while a live entry still
  // matches it.
  // offered[pos] is what it holds at queue[pos].
  std::vector<core::FileManifest> offered(queue.size());
  for (size_t pos = 0; pos < queue.size(); ++pos) {
    if (!view) {
      offered[pos] = manifests[queue[pos]];
    } else if (auto held = view->held_file(queue[pos])) {
      offered[pos] = std::move(*held);
    }
  }
  // A Select with no files asks for nothing: it starts no batch and only gets its SelectEnd.
  const bool empty_ask = queue.empty() && !sel.all;

  // 6..7. Totals and batch.
  int64_t chunk_sum = 0, size_sum = 0;
  for (const auto& m : offered) {
    chunk_sum += m.chunk_count;
    size_sum += m.size;
  }
  progress.reset();
  if (!queue.empty()) {
    progress.chunks_total = chunk_sum;
    progress.bytes_total = size_sum;
  }
  bool counting = false;
  if (!empty_ask) {
    bool with_info = sel.batch && (queue.size() == 1 || sel.req != 0);
    progress.batch_start(with_info ? sel.batch : std::nullopt, static_cast<int64_t>(queue.size()), size_sum);
    counting = true;
  }

  // 9. Serve, one file at a time.
  bool finish_early = false;
  for (size_t pos = 0; pos < queue.size() && !finish_early; ++pos) {
    uint64_t idx = queue[pos];
    // A stretch of at least two small hashed files goes in pipelined runs.
    size_t stretch_end = pos;
    if (neg.runs && cfg.conn)
      while (stretch_end < queue.size() && run_eligible(offered[stretch_end])) ++stretch_end;
    if (stretch_end - pos >= 2) {
      RunInput in;
      in.transfer_id = ch.transfer_id();
      in.requested.assign(queue.begin() + static_cast<ptrdiff_t>(pos), queue.begin() + static_cast<ptrdiff_t>(stretch_end));
      // The run's files by catalog position, as the run preparer and the settling look them up.
      std::vector<core::FileManifest> run_files(static_cast<size_t>(queue[stretch_end - 1]) + 1);
      for (size_t k = pos; k < stretch_end; ++k) {
        run_files[queue[k]] = offered[k];
        in.sizes.push_back(static_cast<uint64_t>(offered[k].size));
      }
      in.codec = neg.codec;
      in.prepare = catalog_run_preparer(cfg.catalog, run_files, neg.codec, cfg.level_setting, cfg.progress, cfg.serve_wait);
      in.progress = cfg.progress;
      in.peer = cfg.conn;
      in.limits = cfg.run_limits;
      in.stall = stall_timeout_from_env();
      const bool several = queue.size() >= 2;
      in.settled = [&, several](uint64_t i, const RunOutcome& o) {
        const auto& m = run_files[i];
        switch (o.kind) {
          case RunOutcome::Kind::Delivered:
            st.delivered.insert(delivered_key(m));
            progress.remove_notice(display_name(m));
            if (several) progress.batch_file_done();
            break;
          case RunOutcome::Kind::Refused:
            counting = false;
            progress.uncount(m.chunk_count, m.size);
            progress.add_notices({transfer::Notice{display_name(m), receiver_refusal_text(o.skip.code, o.skip.message), 1}});
            break;
          case RunOutcome::Kind::NotSent:
            counting = false;
            break;
        }
      };
      auto r = co_await drive_send(ch, std::move(in));
      if (neg.lane) neg.lane->retire();
      if (!r) {
        if (!stops_queue(r.error().message(), cfg.facts)) co_return fail(r.error().message());
        counting = false;
        finish_early = true;
      }
      pos = stretch_end - 1;
      continue;
    }
    const auto& held = offered[pos];
    std::optional<std::string> not_ready;
    catalog::EntryLocator locate = live_locator(held, idx);
    tl::expected<catalog::ServedFile, catalog::NotReady> served =
        co_await catalog::serve_offered_file(cfg.catalog, std::move(locate), cfg.serve_wait);
    if (!served)
      not_ready = served.error().text;
    else if (!matches_offer(held, served->manifest))
      not_ready = "the list of offered files changed";
    if (not_ready) {
      counting = false;
      // A file still being hashed is no news; one that changed or went away is.
      if (*not_ready != catalog::kStillPreparing && !display_name(held).empty())
        progress.add_notices({transfer::Notice{display_name(held), "not sent: " + *not_ready, 1}});
      if (neg.skip) {
        const std::string skip = core::skip_to_json(core::Skip{static_cast<int64_t>(idx), std::string(core::codes::kNotReady), *not_ready});
        if (!(co_await wire::write_frame(ch.send(), FrameType::Skip, bytes_of(skip)))) finish_early = true;
      }
      continue;
    }
    if (!cfg.send_file) co_return fail("no file sender");
    auto sender = cfg.send_file;
    auto out = co_await sender(ch, idx, *served, neg);
    switch (out.kind) {
      case FileOutcome::Kind::Delivered:
        st.delivered.insert(delivered_key(served->manifest));
        progress.remove_notice(display_name(served->manifest));
        if (queue.size() >= 2) progress.batch_file_done();
        break;
      case FileOutcome::Kind::Refused:
        counting = false;
        progress.uncount(out.chunks, out.bytes);
        progress.add_notices({transfer::Notice{display_name(served->manifest),
                                               receiver_refusal_text(out.code, out.message), 1}});
        break;
      case FileOutcome::Kind::NotSent:
        // It could not be read as offered; the receiver was told with a Skip. One that changed
        // meanwhile is prepared again, as one whose change was seen before serving.
        counting = false;
        if (out.code == core::codes::kNotReady) catalog::offered_file_changed(cfg.catalog, live_locator(held, idx));
        progress.uncount(out.chunks, out.bytes);
        progress.add_notices({transfer::Notice{display_name(served->manifest), "not sent: " + out.message, 1}});
        break;
      case FileOutcome::Kind::Failed:
        if (!stops_queue(out.failure, cfg.facts)) co_return fail(out.failure);
        counting = false;
        finish_early = true;
        break;
    }
  }

  if (neg.lane) co_await neg.lane->finish();

  // Finishing: the all-delivered check against a fresh copy of the catalog. Keys are distinct
  // per entry, so fewer keys than entries cannot cover them all; that skips the copy while a
  // receiver is still asking file by file.
  bool all;
  if (st.delivered.empty()) {
    all = cfg.catalog->size() == 0;
  } else if (st.delivered.size() < cfg.catalog->size()) {
    all = false;
  } else {
    auto now = catalog::catalog_file_manifests_at(*cfg.catalog);
    all = std::all_of(now.begin(), now.end(), [&](const core::FileManifest& m) {
      return !m.pending && st.delivered.count(delivered_key(m)) != 0;
    });
  }
  if (all) {
    progress.all_delivered.fetch_add(1);
    st.delivered.clear();
  }
  if (!empty_ask) {
    if (!counting) {
      progress.reset();
      progress.batch_end();
    } else if (queue.size() == 1) {
      progress.batch_settle(size_sum);
    } else if (sel.req != 0 && sel.batch) {
      progress.batch_add_bytes(size_sum);
    } else {
      progress.batch_complete();
    }
  }
  if (sel.req != 0) (void)co_await write_select_end(ch, sel.req);
  co_return Result<void>{};
}

}  // namespace

SelectHandler make_selection_handler(SelectionConfig config) {
  if (!config.send_file && config.conn)
    config.send_file = multilane_file_sender(config.conn, config.progress, config.level_setting);
  auto cfg = std::make_shared<SelectionConfig>(std::move(config));
  auto st = std::make_shared<SelectionState>();
  return [cfg, st](ControlChannel& ch, const core::Select& sel, rt::Watch<uint8_t>& delta) {
    return serve_selection(*cfg, *st, ch, sel, delta);
  };
}

}  // namespace vorna::send
