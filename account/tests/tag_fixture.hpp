#pragma once
// A TagClient against the test service with a token of its own, the screens' result channel
// and repaint count, and what the service recorded of the requests.
#include <atomic>

#include "fixture.hpp"
#include "vorna/account/tag_tasks.hpp"

namespace vorna::account::test {

inline TokenSource fixed_token(std::string token) {
  return [token]() -> rt::Task<Result<std::string>> { co_return token; };
}
inline TokenSource no_token() {
  return []() -> rt::Task<Result<std::string>> { co_return fail("not signed in — run `vorna login`"); };
}

class TaskRig {
 public:
  TaskRig(const ServiceServer& server, TokenSource token, std::chrono::milliseconds request_timeout = kTagRequestTimeout)
      : server_(server), client_(make(server, std::move(token), request_timeout)) {
    auto [tx, rx] = rt::unbounded_channel<TagTaskResult>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  const TagClient& client() const { return client_; }
  TagTaskEnv env(uint64_t generation = 41) {
    return TagTaskEnv{client_, tx_, [this] { repaints_.fetch_add(1); }, generation, &seeds_};
  }
  // The one result a task sent; throws when there is none or more.
  TagTaskResult only_result() {
    auto r = rx_.try_recv();
    if (!r) throw std::runtime_error("the task sent no result");
    if (rx_.try_recv()) throw std::runtime_error("the task sent more than one result");
    return std::move(*r);
  }
  bool nothing_sent() { return !rx_.try_recv(); }
  int repaints() const { return repaints_.load(); }
  SeedContext& seeds() { return seeds_; }

  // The requests the service saw after `since`.
  std::vector<Json> requests(uint64_t since) const { return server_.log("since=" + std::to_string(since) + "&kind=tag"); }

 private:
  static TagClient make(const ServiceServer& server, TokenSource token, std::chrono::milliseconds timeout) {
    TagClientOptions o;
    o.token = std::move(token);
    o.request_timeout = timeout;
    return tag_client_new(server.ws_url(), o);
  }
  const ServiceServer& server_;
  TagClient client_;
  rt::Sender<TagTaskResult> tx_;
  rt::Receiver<TagTaskResult> rx_;
  std::atomic<int> repaints_{0};
  SeedContext seeds_;
};

// The result's kind, taken out of it (by value, so that it outlives a temporary result).
template <class K>
K kind_of(TagTaskResult r) {
  K* k = std::get_if<K>(&r.kind);
  if (!k) throw std::runtime_error("another kind of result");
  return std::move(*k);
}

}  // namespace vorna::account::test
