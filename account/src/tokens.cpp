#include "vorna/account/tokens.hpp"

#include <array>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "vorna/account/restore.hpp"
#include "vorna/core/json.hpp"
#include "json_fields.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/wait_list.hpp"

namespace vorna::account {

namespace json = core::json;

std::string session_expired_text(std::string_view token_error) {
  return "session expired (" + std::string(token_error) + ") — run `vorna login`";
}

uint64_t system_wall_clock() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// --- claims ------------------------------------------------------------------------------------

namespace {

constexpr auto& optional_text = detail::optional_text_into;

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url without padding; unused bits must be zero.
std::optional<std::string> decode_b64url(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64url_value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

struct Claims {
  std::string sub;
  std::optional<std::string> email, picture, preferred_username, plan;
};

// "plan": a text, the first text of an array, nothing for any other value.
Result<void> plan_value(json::Reader& r, std::optional<std::string>& out) {
  out.reset();
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t == json::Type::String) {
    auto v = r.read_string();
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  }
  if (*t != json::Type::Array) return r.skip_value();
  return r.read_array([&]() -> Result<void> {
    auto et = r.peek();
    if (!et) return fail(et.error());
    if (*et == json::Type::String && !out) {
      auto v = r.read_string();
      if (!v) return fail(v.error());
      out = std::move(*v);
      return {};
    }
    return r.skip_value();
  });
}

std::optional<Claims> read_claims(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kKeys = {"sub", "email", "picture", "preferred_username", "plan"};
  auto c = json::read_document(text, [](json::Reader& r) -> Result<Claims> {
    Claims c;
    auto ok = r.read_fields(kKeys, 0, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: {
          auto v = r.read_string();  // null is refused here
          if (!v) return fail(v.error());
          c.sub = std::move(*v);
          return {};
        }
        case 1: return optional_text(r, c.email);
        case 2: return optional_text(r, c.picture);
        case 3: return optional_text(r, c.preferred_username);
        default: return plan_value(r, c.plan);
      }
    });
    if (!ok) return fail(ok.error());
    return c;
  });
  if (!c) return std::nullopt;
  return std::move(*c);
}

}  // namespace

std::optional<SignedInAccount> id_token_claims(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto bytes = decode_b64url(payload);
  if (!bytes) return std::nullopt;
  auto c = read_claims(*bytes);
  if (!c) return std::nullopt;
  SignedInAccount a;
  a.subject = c->sub;
  if (c->preferred_username && !c->preferred_username->empty())
    a.username = *c->preferred_username;
  else if (c->email)
    a.username = *c->email;
  else
    a.username = c->sub;
  a.email = c->email;
  a.picture = c->picture;
  if (c->plan && !c->plan->empty()) a.plan = c->plan;
  return a;
}

// --- context -----------------------------------------------------------------------------------

struct AuthContext::Flight {
  std::mutex m;
  bool done = false;
  Result<std::string> result = fail("refresh not finished");
  rt::WaitList waiters;
};

AuthContext::Hooks AuthContext::default_hooks() {
  return {[](std::string_view subject) { adopt_legacy_data(subject); },
          [] { core::set_active_account(std::nullopt); }};
}

AuthContext::AuthContext(std::shared_ptr<TokenStore> store, WallClock clock, Hooks hooks)
    : store_(std::move(store)), clock_(std::move(clock)), hooks_(std::move(hooks)) {}

AuthContext::~AuthContext() = default;

AuthContext& AuthContext::process() {
  static AuthContext c(token_store());
  return c;
}

std::optional<CachedAccessToken> AuthContext::cache_entry() const {
  std::lock_guard lk(mu_);
  return cache_;
}

std::optional<std::string> AuthContext::cached_access_token() const {
  const uint64_t now = clock_();
  std::lock_guard lk(mu_);
  if (cache_ && now < cache_->expires_at) return cache_->token;
  return std::nullopt;
}

uint64_t AuthContext::refreshes_started() const {
  std::lock_guard lk(mu_);
  return refreshes_;
}

Result<SignedInAccount> AuthContext::update_session(const TokenResponse& response, std::string_view issuer,
                                                    std::string_view client_id,
                                                    std::optional<std::string_view> previous,
                                                    std::optional<uint64_t> only_in_epoch) {
  // The account: the access token's claims, else the ID token's; fields the first reading
  // lacks come from the ID token.
  std::optional<SignedInAccount> first = id_token_claims(response.access_token);
  if (!first && response.id_token) first = id_token_claims(*response.id_token);
  SignedInAccount account;
  if (!first) {
    account.username = "(unknown)";
  } else {
    account = *first;
    if ((!account.email || !account.picture || !account.plan) && response.id_token) {
      if (auto id = id_token_claims(*response.id_token)) {
        if (!account.email) account.email = id->email;
        if (!account.picture) account.picture = id->picture;
        if (!account.plan) account.plan = id->plan;
      }
    }
  }

  std::string refresh;
  if (response.refresh_token)
    refresh = *response.refresh_token;
  else if (previous)
    refresh = std::string(*previous);
  else
    return fail(std::string(kNoRefreshToken));

  Stored s{refresh, account.subject, account.username, account.email, account.picture, account.plan,
           std::string(issuer), std::string(client_id)};
  {
    std::lock_guard write_lock(session_mu_);
    if (only_in_epoch) {
      std::lock_guard lk(mu_);
      if (epoch_ != *only_in_epoch) return fail("signed out while the session was being refreshed");
    }
    if (auto w = store_->write(kSessionKey, write_stored_json(s)); !w) return fail(w.error());
  }

  const uint64_t e = response.expires_in.value_or(kDefaultLifetimeSecs + kExpiryMarginSecs);
  const uint64_t lifetime = e > kExpiryMarginSecs ? e - kExpiryMarginSecs : e;
  {
    std::lock_guard lk(mu_);
    cache_ = CachedAccessToken{response.access_token, clock_() + lifetime};
  }
  if (hooks_.session_written) hooks_.session_written(account.subject);
  return account;
}

Result<SignedInAccount> AuthContext::refresh_session(const TokenResponse& response, std::string_view issuer,
                                                     std::string_view client_id,
                                                     std::optional<std::string_view> previous) {
  return update_session(response, issuer, client_id, previous, std::nullopt);
}

Result<void> AuthContext::sign_out() {
  if (hooks_.signed_out) hooks_.signed_out();
  {
    std::lock_guard lk(mu_);
    cache_.reset();
    ++epoch_;
  }
  std::lock_guard write_lock(session_mu_);
  return store_->remove(kSessionKey);
}

rt::Task<Result<std::string>> AuthContext::refresh_from_store(uint64_t epoch) {
  auto stored = read_stored_session(*store_);
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return fail(std::string(kNotSignedIn));
  const Stored s = std::move(**stored);
  {
    std::lock_guard lk(mu_);
    ++refreshes_;
  }
  auto client = auth_http_client();
  if (!client) co_return fail(client.error());
  auto d = co_await oidc_discover(*client, s.issuer);
  if (!d) co_return fail(d.error());
  http::FormPairs form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", s.refresh_token);
  form.emplace_back("client_id", s.client_id);
  auto t = co_await token_request(*client, d->token_endpoint, std::move(form));
  if (!t) co_return fail(session_expired_text(t.error().text));
  auto a = update_session(*t, s.issuer, s.client_id, s.refresh_token, epoch);
  if (!a) co_return fail(a.error());
  co_return t->access_token;
}

rt::Task<void> AuthContext::run_flight(std::shared_ptr<Flight> f, uint64_t epoch) {
  auto finish = [&](Result<std::string> r) {
    std::lock_guard lk(f->m);
    f->done = true;
    f->result = std::move(r);
    f->waiters.wake_all();
  };
  Result<std::string> r = fail("refresh not finished");
  try {
    r = co_await refresh_from_store(epoch);
  } catch (...) {
    {
      std::lock_guard lk(mu_);
      if (flight_ == f) flight_.reset();
    }
    finish(fail("refresh ended early"));
    throw;
  }
  {
    // A failure is not remembered: the next caller starts a refresh of its own.
    std::lock_guard lk(mu_);
    if (flight_ == f) flight_.reset();
  }
  finish(std::move(r));
}

rt::Task<Result<std::string>> AuthContext::access_token() {
  std::shared_ptr<Flight> f;
  bool start = false;
  uint64_t epoch = 0;
  {
    const uint64_t now = clock_();
    std::lock_guard lk(mu_);
    if (cache_ && now < cache_->expires_at) co_return cache_->token;
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      start = true;
    }
    f = flight_;
    epoch = epoch_;
  }
  if (start) {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn(ex, run_flight(f, epoch)).detach();
  }
  for (;;) {
    rt::WaitGuard g;
    {
      std::lock_guard lk(f->m);
      if (f->done) co_return f->result;
      g = rt::WaitGuard(f->waiters.add());
    }
    co_await g.wait();
  }
}

rt::Task<Result<std::string>> access_token() { return AuthContext::process().access_token(); }
std::optional<std::string> cached_access_token() { return AuthContext::process().cached_access_token(); }
Result<SignedInAccount> refresh_session(const TokenResponse& response, std::string_view issuer,
                                        std::string_view client_id, std::optional<std::string_view> previous) {
  return AuthContext::process().refresh_session(response, issuer, client_id, previous);
}
Result<void> sign_out() { return AuthContext::process().sign_out(); }

}  // namespace vorna::account
