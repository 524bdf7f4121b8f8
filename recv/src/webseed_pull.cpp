// The web-seed step of one file: preparing (checks, the second vetting, the client, the queue),
// pulling (the range workers), settling (flush, outcome, ejection, log line).
#include <algorithm>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/recv/webseed.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::recv {

namespace {

using namespace std::chrono_literals;

}  // namespace

// Lookup and insertion go through the same seed_key, so two spellings that give one key count as
// one seed. The key is built before the lock is taken.
bool EjectedSeeds::contains(std::string_view url) const {
  const std::string k = seed_key(url);
  std::lock_guard lk(mu_);
  return keys_.find(k) != keys_.end();
}

void EjectedSeeds::eject(std::string_view url) {
  std::string k = seed_key(url);
  std::lock_guard lk(mu_);
  keys_.insert(std::move(k));
}

// Returns a copy made under the lock, which the caller can walk while other tasks go on ejecting.
std::set<std::string> EjectedSeeds::keys() const {
  std::lock_guard lk(mu_);
  return {keys_.begin(), keys_.end()};
}

bool is_seed_ejected(const EjectedSeeds& set, std::string_view url) { return set.contains(url); }
void eject_seed(EjectedSeeds& set, std::string_view url) { set.eject(url); }

std::optional<uint64_t> parse_webseed_pull_secs(std::optional<std::string_view> value) { return env_u64(value); }

std::optional<uint64_t> webseed_pull_secs_from_env() {
  auto v = env_get("VORNA_WEBSEED_PULL_SECS");
  return parse_webseed_pull_secs(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

// A value from the environment wins, with 0 meaning no time limit; it is capped so that the
// conversion to milliseconds cannot overflow. Otherwise it is 250 ms per missing chunk, held
// between 30 and 300 seconds: 100 chunks give 30 s, 400 give 100 s, and 1200 or more give 300 s.
std::optional<std::chrono::milliseconds> webseed_pull_time(std::optional<uint64_t> env_secs, uint64_t missing) {
  if (env_secs) {
    if (*env_secs == 0) return std::nullopt;
    const uint64_t cap = static_cast<uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(*env_secs, cap)) * 1000);
  }
  uint64_t ms = missing > UINT64_MAX / 250 ? 300'000 : missing * 250;
  ms = std::clamp<uint64_t>(ms, 30'000, 300'000);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Prints whole seconds plus a fraction without trailing zeros: 30000 ms is "30s" and 1500 ms is
// "1.5s". The trimming loop stops because a fraction is added only when at least one digit is not
// zero.
std::string format_pull_time(std::chrono::milliseconds d) {
  std::string s = std::to_string(d.count() / 1000);
  if (auto ms = d.count() % 1000) {
    char buf[8];
    snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return s + "s";
}

Result<http::Client> make_seed_client(const ResolvedSeed& seed, const SeedPullTuning& tuning) {
  http::ClientOptions o;
  o.connect_timeout = tuning.connect_timeout;
  o.request_timeout = tuning.request_timeout;
  o.use_proxy_env = false;
  o.http1_only = true;  // eight ranges on eight connections
  o.receive_buffer = tuning.receive_buffer;
  o.pin = seed.pin;
  return http::Client::create(std::move(o));
}

// Returns the number of chunks pulled. A seed that merely fails or runs out of time is still a
// success with the count so far; errors are kept for setup problems, write errors and corrupt
// data. The cv_layer pointer is read again after the first suspension, so the caller must keep it
// valid until the workers' copy is made.
rt::Task<Result<uint64_t>> pull_from_web_seed(core::FileManifest manifest, std::optional<std::string> url,
                                              const core::CvLayer* cv_layer, catalog::ResumeJournalPtr journal,
                                              std::shared_ptr<const platform::FdFile> partial,
                                              std::shared_ptr<EjectedSeeds> ejected, SeedPullTuning tuning) {
  // Preparing.
  if (!url || !cv_layer) co_return 0;
  const std::optional<uint64_t> env_secs = webseed_pull_secs_from_env();
  const uint64_t count = static_cast<uint64_t>(std::max<int64_t>(manifest.chunk_count, 0));
  // Chunks are checked against these values by index, so a layer of another length is refused
  // before any request is made.
  if (cv_layer->cvs.size() != count) co_return fail("web-seed: cv layer length does not match the manifest");
  // A seed dropped earlier in the transfer gives 0 rather than an error, so the caller reports
  // nothing for it.
  if (ejected && is_seed_ejected(*ejected, *url)) co_return 0;

  ResolvedSeed seed;
  if (!webseed_allow_local_from_env()) {
    std::string copy = *url;
    auto r = co_await resolve_web_seed(std::move(copy));
    if (!r) co_return fail(r.error());
    seed = std::move(*r);
  } else {
    // No checks and no pin; the client still gets the re-serialised URL.
    auto u = parse_seed_url(*url);
    if (!u) co_return fail("web-seed: unparseable url");
    seed.url = std::move(*u);
  }
  auto shared = std::make_shared<SeedPullShared>();
  // At least one client is made even if the setting is 0, and at most 32. One that cannot be
  // created ends the pull before any worker starts.
  for (uint32_t i = 0; i < std::clamp<uint32_t>(tuning.clients, 1, 32); ++i) {
    auto client = make_seed_client(seed, tuning);
    if (!client) co_return fail("web-seed client: " + client.error().text);
    shared->clients.push_back(std::move(*client));
  }
  // Only chunks absent from the journal are queued, in rising order, so a resumed file does not
  // fetch again what it already has.
  for (uint64_t i = 0; i < count; ++i)
    if (!catalog::journal_has_chunk(*journal, static_cast<int64_t>(i))) shared->queue.push_back(i);
  const uint64_t n = shared->queue.size();
  const auto pull_time = webseed_pull_time(env_secs, n);
  std::optional<rt::Clock::time_point> deadline;
  // A pull time too long to be added to the current time without overflow leaves the deadline
  // unset, the same as no limit.
  if (pull_time && *pull_time < std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::time_point::max() - rt::Clock::now()))
    deadline = rt::Clock::now() + *pull_time;

  // Positional writes, one at a time; or, when asked, copies into a mapping of the partial
  // file, side by side (positional writes where it cannot be mapped).
  if (n > 0 && tuning.map_partial)
    shared->mapping = PartialMapping::map(*partial, static_cast<uint64_t>(std::max<int64_t>(manifest.size, 0)));
  // Pulling.
  const uint32_t workers = std::clamp<uint32_t>(tuning.workers, 1, 32);
  // The workers share this copy and so do not depend on the caller's layer.
  auto cvs = std::make_shared<const std::vector<core::Hash32>>(cv_layer->cvs);
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<void>> handles;
  for (uint32_t w = 0; w < workers; ++w) {
    SeedWorkerInput in{seed.url.href(), manifest, deadline, cvs, journal, partial, troubled_range_limit(workers), tuning, w};
    handles.push_back(rt::spawn(ex, web_seed_worker(shared, std::move(in))));
  }
  // All workers are joined before the outcome is read, so the count, the write error and the stop
  // reason no longer change.
  for (auto& h : handles) {
    try {
      (void)co_await h.join();
    } catch (...) {
      // A worker that ended abnormally is ignored; the shared state tells the outcome.
    }
  }

  // Settling.
  (void)catalog::journal_flush(*journal);
  {
    // Looked at before the stop reason: a failure to write locally is returned as an error even
    // when some chunks were pulled, and the seed is not ejected for it.
    std::lock_guard lk(shared->write_error_mu);
    if (shared->write_error) co_return fail(*shared->write_error);
  }
  const uint64_t pulled = shared->pulled.load();
  const std::string suffix = ejected ? "; skipping this seed for the rest of the transfer" : "";
  std::optional<SeedStopReason> reason;
  {
    std::lock_guard lk(shared->stop_mu);
    reason = std::move(shared->stop_reason);
  }
  // No worker recorded a reason to stop early, so the count is the whole result.
  if (!reason) co_return pulled;
  // A failing seed is ejected, yet the call succeeds with the chunks it did deliver, since the
  // sender supplies the others.
  if (auto* f = std::get_if<SeedStopFailed>(&*reason)) {
    if (ejected) eject_seed(*ejected, *url);
    diag::line("[receiver] web-seed: ejecting seed after " + std::to_string(pulled) + "/" + std::to_string(n) +
               " chunk(s): " + f->text + " \u2014 the sender delivers the rest" + suffix);
    co_return pulled;
  }
  if (std::holds_alternative<SeedStopDeadline>(*reason)) {
    // Running out of time ejects the seed only when it delivered nothing: 0 of 40 chunks ejects
    // it, 12 of 40 leaves it usable for later files.
    const bool eject = pulled == 0 && ejected;
    if (eject) eject_seed(*ejected, *url);
    diag::line("[receiver] web-seed: pull deadline (" + format_pull_time(pull_time.value_or(0ms)) + ") reached after " +
               std::to_string(pulled) + "/" + std::to_string(n) +
               " chunk(s) \u2014 proceeding; the sender delivers the rest (VORNA_WEBSEED_PULL_SECS)" + (eject ? suffix : ""));
    co_return pulled;
  }
  // The reason left after the two cases above. Corrupt data ejects the seed and is the one stop
  // reason that makes the call fail, whatever number of chunks was pulled.
  const auto& c = std::get<SeedStopCorrupt>(*reason);
  if (ejected) eject_seed(*ejected, *url);
  co_return fail(c.text + suffix);
}

// A successful pull of 0 chunks logs nothing, which keeps files without a seed, or with an ejected
// one, quiet.
void report_web_seed_pull(const core::FileManifest& manifest, const Result<uint64_t>& outcome) {
  if (!outcome) {
    diag::line("[receiver] web-seed for " + manifest.name + ": " + outcome.error().text);
  } else if (*outcome > 0) {
    diag::line("[receiver] web-seed: pulled " + std::to_string(*outcome) + "/" + std::to_string(manifest.chunk_count) +
               " chunk(s) of " + manifest.name);
  }
}

}  // namespace vorna::recv
