/*
 * Runs HTTP transfers for awaiting tasks on one background thread that drives a libcurl multi
 * handle. Client::send turns a request into a Transfer, queues it with the Engine and sleeps until
 * the thread has recorded a result and woken it; then it reads the outcome from the same Transfer.
 * The two queues, the stop flag and the in-flight count are shared under one mutex, while the
 * transfers themselves pass from one side to the other without a lock. A task that leaves early
 * queues a cancel, which makes the thread drop the transfer.
 */
#include "vorna/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "vorna/base/env.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/rt/wait_list.hpp"

namespace vorna::http {

namespace {

// Every Client::create comes through here, possibly from several threads at once; the once_flag
// lets one of them initialise libcurl while the others wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only A to Z, whatever the locale; other bytes must be equal as they stand.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

constexpr std::size_t kDefaultUploadBuffer = 262144;

// A window onto the file: positions given to read_at count from the window's start. With offset_
// 100 and length_ 50, a read at 40 into 64 bytes is cut to 10 bytes and reads the file at 140, so
// nothing behind the window is sent.
class FileBody final : public BodySource {
 public:
  FileBody(std::shared_ptr<const platform::File> f, uint64_t offset, uint64_t length)
      : file_(std::move(f)), offset_(offset), length_(length) {}
  uint64_t size() const override { return length_; }
  Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= length_) return std::size_t{0};
    out = out.first(static_cast<std::size_t>(std::min<uint64_t>(out.size(), length_ - offset)));
    auto n = file_->read_at(offset_ + offset, out);
    if (!n) return fail(n.error());
    // The window still had bytes to give, so a read of none means that the file ended early.
    // Content-Length is already promised by then, and the request has to fail.
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "short read");
    return *n;
  }

 private:
  std::shared_ptr<const platform::File> file_;
  uint64_t offset_, length_;
};

class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
  uint64_t size() const override { return text_->size(); }
  Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= text_->size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), text_->size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), text_->data() + offset, n);
    return n;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace

std::shared_ptr<BodySource> file_body(std::shared_ptr<const platform::File> file, uint64_t offset, uint64_t length) {
  return std::make_shared<FileBody>(std::move(file), offset, length);
}

std::shared_ptr<BodySource> memory_body(std::shared_ptr<const std::string> text) {
  return std::make_shared<MemoryBody>(std::move(text));
}

// The view points into this Response's own header list, so it must not outlive the Response or a
// change to its headers.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

namespace detail {

// One request on its way: the easy handle and what the callbacks collect. Only the transfer
// thread touches it between submit and the wake; only the awaiting task after the wake.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::size_t max_body = 0;
  Response response;
  // Set at the blank line that ends a final header block. Client::send relies on it to choose
  // between failing the request and returning a Response with body_error.
  bool headers_complete = false;
  bool body_overflow = false;
  bool body_refused = false;
  std::function<bool(std::span<const uint8_t>)> sink;
  std::function<bool(int, const std::vector<Header>&)> sink_if;
  bool to_sink = false;  // this reply's body goes to the sink
  curl_slist* resolve_list = nullptr;
  std::shared_ptr<BodySource> source;
  uint64_t source_pos = 0;  // the next byte of the body the library takes
  // Keeps the source's own error, since a callback can only tell the library to abort and the
  // detail would be lost.
  std::optional<Error> source_error;
  const std::vector<std::string>* allowed = nullptr;  // the pin's addresses, owned by the engine
  bool refused_address = false;
  bool connected = false;  // a connection stood and the request was about to go out

  static int on_prereq(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->connected = true;
    return CURL_PREREQFUNC_OK;
  }
  CURLcode result = CURLE_OK;
  // The library writes into this buffer for as long as the easy handle lives, so it has to belong
  // to the Transfer.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<rt::Waiter> waiter = std::make_shared<rt::Waiter>();

  // The easy handle refers to both lists and to members of this object without copying them, so it
  // is cleaned up first.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }

  // The pin: no socket is opened towards an address outside it.
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(self);
    if (t->allowed && !address_allowed(*t->allowed, a)) {
      // Refusing one address need not end the request, as the library may try the next one it
      // resolved. The flag is kept so that a failure can be explained in send.
      t->refused_address = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(a->family, a->socktype, a->protocol);
  }

  // Compares the binary forms, because one IPv6 address can be written in several ways. A pinned
  // text that does not parse matches nothing, and a family other than IPv4 or IPv6 is refused.
  static bool address_allowed(const std::vector<std::string>& allowed, const curl_sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, text, sizeof text);
    else if (a->family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, text, sizeof text);
    else
      return false;
    for (const auto& s : allowed) {
      unsigned char want[16] = {}, got[16] = {};
      const int fam = s.find(':') != std::string::npos ? AF_INET6 : AF_INET;
      if (fam != a->family || ::inet_pton(fam, s.c_str(), want) != 1 || ::inet_pton(fam, text, got) != 1) continue;
      if (std::memcmp(want, got, fam == AF_INET ? 4 : 16) == 0) return true;
    }
    return false;
  }

  // Supplies the next stretch of the request body and moves source_pos on. The request is capped
  // at what remains: with 100 bytes in total and 90 sent, a 16384-byte buffer asks the source for
  // 10. Returning 0 tells the library that the body is complete, so a source that runs dry early
  // must abort instead.
  static size_t on_read(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const uint64_t total = t->source->size();
    if (t->source_pos >= total) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, total - t->source_pos));
    auto got = t->source->read_at(t->source_pos, std::span(reinterpret_cast<uint8_t*>(buf), want));
    if (!got) {
      t->source_error = std::move(got).error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
      t->source_error = Error(ErrorKind::UnexpectedEof, "the body ended after " + std::to_string(t->source_pos) + " of " +
                                                            std::to_string(total) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    // A source that reports more than it was asked for must not push source_pos past the bytes
    // that the buffer can hold.
    const size_t len = std::min(*got, want);
    t->source_pos += len;
    return len;
  }

  // The library rewinds before it sends the request again (a retry on a fresh connection).
  static int on_seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    // Only absolute positions from 0 up to and including the body's size are accepted; read_at
    // takes explicit offsets, so moving source_pos is the whole rewind.
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->source->size()) return CURL_SEEKFUNC_CANTSEEK;
    t->source_pos = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Takes one chunk of the reply body. Any return value other than len makes the library stop the
  // transfer, so the flags record which of the two reasons applied.
  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    if (t->to_sink) {
      if (t->sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len))) return len;
      t->body_refused = true;
      return 0;
    }
    // The check comes before the append, so the stored body never exceeds the limit. With max_body
    // 10 and 8 bytes held, a chunk of 3 is dropped whole and the 8 bytes stay in the response.
    // Bodies that go to the sink are not counted here.
    if (t->response.body.size() + len > t->max_body) {
      t->body_overflow = true;
      return 0;  // makes the transfer fail with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, len);
    return len;
  }

  // Called by the library with one complete header line at a time, the status line and the closing
  // blank line included. Together these lines rebuild the header list and decide where the body
  // goes.
  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: an interim (1xx) answer or the final one begins.
      t->response.headers.clear();
      t->headers_complete = false;
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim answer also ends with a blank line. After a 103 followed by a 200, the 103's
      // headers are cleared by the second status line and sink_if is asked only about the 200.
      if (code >= 200) {
        t->headers_complete = true;
        // The choice has to be made here, because the first body bytes may follow at once and
        // on_body looks only at to_sink.
        t->to_sink = t->sink && (!t->sink_if || t->sink_if(static_cast<int>(code), t->response.headers));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = utf8::trim_space(line.substr(colon + 1));
      t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return len;
  }
};

// Owns the transfer thread, the multi handle with its connections, and the shared DNS cache. Once
// the thread runs, it alone uses the multi handle; other threads only call curl_multi_wakeup,
// which the library allows from any thread.
class Engine {
 public:
  explicit Engine(ClientOptions o) : options_(std::move(o)) {}
  ~Engine() {
    {
      std::lock_guard lk(m_);
      // Set under the lock that run() holds when it tests the flag. The wakeup then cuts short a
      // poll that could otherwise last up to a second, and the join guarantees that the multi
      // handle is no longer in use when it is cleaned up.
      stop_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    // Transfers still queued (a cancel that came after the thread's last pass) hold easy
    // handles that use the share; they go first, or the share cannot be cleaned up.
    adds_.clear();
    cancels_.clear();
    if (share_) curl_share_cleanup(share_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  // May fail halfway; the destructor then releases whatever was created, as it checks each handle
  // and the thread separately.
  Result<void> start() {
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (!multi_ || !share_) return fail("cannot set up libcurl");
    // DNS answers are shared; connections are pooled by the multi handle itself.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Engine::lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Engine::unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the HTTP client's thread: ") + e.what());
    }
    return {};
  }

  const ClientOptions& options() const { return options_; }

  // Builds the easy handle on the calling task's thread, before the transfer thread knows of it.
  // It moves the body, the source and the sink functions out of `req`. The callbacks get a raw
  // pointer to the Transfer, which stays valid because send and the engine's containers hold it by
  // shared_ptr.
  Result<std::shared_ptr<Transfer>> prepare(Request& req) {
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) return fail("cannot set up a libcurl transfer");
    CURL* e = t->easy;
    t->max_body = options_.max_body_bytes;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // Keeps the library from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, options_.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // The library reads 0 as "use the default" for this option, so a configured 0 ms is raised to
    // 1 ms.
    if (options_.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, options_.connect_timeout->count())));
    // The request's own limit wins over the client's. Here 0 would mean no limit at all, so a
    // limit of 0 or less becomes 1 ms and expires almost immediately; the upper bound keeps the
    // value within a long.
    if (auto limit = req.timeout ? req.timeout : options_.request_timeout)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<int64_t>(limit->count(), 1, LONG_MAX)));
    if (options_.stall_timeout) {
      // The limit is one byte a second, measured over the stall time. A time of 0 would switch the
      // check off, hence the minimum of one second.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, options_.stall_timeout->count())));
    }
    t->sink = std::move(req.body_sink);
    t->sink_if = std::move(req.sink_if);
    // Without sink_if the answer is known already; otherwise on_header settles it when the final
    // headers are in.
    t->to_sink = static_cast<bool>(t->sink) && !t->sink_if;
    // Redirects are not followed, so a 3xx reply reaches the caller like any other, Location
    // header included.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    if (!options_.use_proxy_env) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (options_.receive_buffer) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(*options_.receive_buffer));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(options_.upload_buffer.value_or(kDefaultUploadBuffer)));
    if (options_.pin) {
      // Every name of the pinned host and port resolves to the pinned list, and the socket
      // callback refuses any other address, whatever host the URL text leads the library to.
      std::string entry = options_.pin->host + ":" + std::to_string(options_.pin->port) + ":";
      for (size_t i = 0; i < options_.pin->addresses.size(); ++i) {
        const auto& a = options_.pin->addresses[i];
        // The entry has the form host:port:first,second. IPv6 texts are put in brackets so that
        // their colons are not taken for separators; an IPv4 address A and an IPv6 address B on
        // port 443 give "host:443:A,[B]".
        entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
      }
      // The library keeps only the pointer to this list, so the Transfer owns it until the easy
      // handle is gone.
      t->resolve_list = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
      t->allowed = &options_.pin->addresses;
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    }
    if (options_.local_address) {
      // The "host!" prefix makes the library take the text as an address or host name and not as
      // the name of a network interface.
      const std::string local = "host!" + *options_.local_address;  // libcurl copies it
      curl_easy_setopt(e, CURLOPT_INTERFACE, local.c_str());
    }
    std::optional<std::string> ca = options_.ca_file;
    // The environment is read for each request and only when no ca_file was configured. An empty
    // text from either place leaves the library's own choice in force.
    if (!ca) ca = env_get("SSL_CERT_FILE");
    if (ca && !ca->empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca->c_str());

    if (req.body_source) {
      // Read as it goes out, with its length known up front; the method word is ours.
      t->source = std::move(req.body_source);
      // Upload mode sends a PUT by default, which is why the other methods need their word set
      // below. The size must be given before the start, as it becomes Content-Length and on_read
      // holds to the same total.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->source->size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      if (req.method != Method::Put) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_word(req.method));
      if (!has_header(req, "Content-Type")) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    } else {
      switch (req.method) {
        case Method::Get: break;
        case Method::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
        case Method::Put: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT"); break;
        case Method::Delete: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
        case Method::Patch: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
      }
      // POST, PUT and PATCH without a body send an empty one with length 0. Without these options,
      // a POST would make the library fetch data from its default read callback, which reads
      // standard input.
      if (req.body || req.method == Method::Post || req.method == Method::Put || req.method == Method::Patch) {
        // CURLOPT_POSTFIELDS does not copy the data, so the body moves into the Transfer before
        // its pointer is handed over. The explicit size lets the body contain zero bytes.
        t->request_body = std::move(req.body).value_or("");
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        // No form type of the library's own.
        if (!has_header(req, "Content-Type")) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
      }
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (const auto& h : req.headers) {
      // "Name;" is libcurl's form of a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
  }

  // Hands the transfer to the thread. The count goes up under the same lock that publishes the
  // entry, so finish() cannot lower it first.
  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(m_);
      ++in_flight_;
      adds_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Only asks for removal. The transfer may have finished already, in which case run() no longer
  // finds it and the request has no effect; the count is lowered by finish() and not here.
  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(m_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  std::size_t in_flight() const {
    std::lock_guard lk(m_);
    return in_flight_;
  }

 private:
  static const char* method_word(Method m) {
    switch (m) {
      case Method::Get: return "GET";
      case Method::Post: return "POST";
      case Method::Put: return "PUT";
      case Method::Delete: return "DELETE";
      case Method::Head: return "HEAD";
      case Method::Patch: return "PATCH";
    }
    return "GET";
  }

  static bool has_header(const Request& r, std::string_view name) {
    for (const auto& h : r.headers)
      if (iequals(h.name, name)) return true;
    return false;
  }

  // One mutex serves all kinds of shared data. It is separate from m_, so a DNS lookup in the
  // cache never contends with the queues.
  static void lock_share(CURL*, curl_lock_data, curl_lock_access, void* self) {
    static_cast<Engine*>(self)->share_m_.lock();
  }
  static void unlock_share(CURL*, curl_lock_data, void* self) { static_cast<Engine*>(self)->share_m_.unlock(); }

  // Ends the thread's part in a transfer. The result and the count are written before the wake,
  // because the task may read the Transfer as soon as it is woken. The easy handle must have left
  // the multi handle by then, as the task may also destroy it.
  void finish(const std::shared_ptr<Transfer>& t, CURLcode result) {
    t->result = result;
    {
      std::lock_guard lk(m_);
      --in_flight_;
    }
    t->waiter->wake();
  }

  // The thread's loop: take over the queues, add and cancel, let the library work, report finished
  // transfers, then sleep. The lock is held only to swap the queues and test stop_, so submit and
  // cancel do not wait for network work or for callbacks, which run inside curl_multi_perform.
  void run() {
    std::map<CURL*, std::shared_ptr<Transfer>> live;
    std::unique_lock lk(m_);
    while (!stop_) {
      auto adds = std::exchange(adds_, {});
      auto cancels = std::exchange(cancels_, {});
      lk.unlock();
      for (auto& t : adds) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(t, CURLE_FAILED_INIT);
          continue;
        }
        live.emplace(t->easy, std::move(t));
      }
      // Cancels are handled after adds, so a transfer submitted and cancelled between two passes
      // is found in `live` and removed at once.
      for (auto& t : cancels) {
        auto it = live.find(t->easy);
        if (it == live.end()) continue;
        curl_multi_remove_handle(multi_, t->easy);
        live.erase(it);
        finish(t, CURLE_ABORTED_BY_CALLBACK);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = live.find(msg->easy_handle);
        if (it == live.end()) continue;
        auto t = std::move(it->second);
        live.erase(it);
        // The message belongs to the library and is invalid once the handle is removed, so the
        // result is copied out first.
        CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, t->easy);
        finish(t, rc);
      }
      // Sleeps until a socket is ready, a library timer is due, a wakeup comes or a second has
      // passed. A wakeup sent before the poll begins makes it return immediately, so a submit
      // during the pass above is not left waiting.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      lk.lock();
    }
    lk.unlock();
    // Transfers still under way at the stop are detached and reported as aborted, so that the
    // multi handle holds no easy handles when the destructor cleans it up.
    for (auto& [easy, t] : live) {
      curl_multi_remove_handle(multi_, easy);
      finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
  }

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::mutex share_m_;
  // Guards stop_, in_flight_, adds_ and cancels_.
  mutable std::mutex m_;
  bool stop_ = false;
  std::size_t in_flight_ = 0;
  std::deque<std::shared_ptr<Transfer>> adds_, cancels_;
  std::thread thread_;
};

}  // namespace detail

Result<Client> Client::create(ClientOptions options) {
  global_init();
  auto e = std::make_shared<detail::Engine>(std::move(options));
  if (auto r = e->start(); !r) return fail(r.error());
  return Client(std::move(e));
}

const ClientOptions& Client::options() const { return engine_->options(); }
std::size_t Client::transfers_in_flight() const { return engine_->in_flight(); }

// Prepares the transfer, submits it, waits for the wake and translates the library's result.
// Locals are destroyed in reverse order, so the Transfer reference and `withdraw` go before
// `engine`, whose share the easy handle uses.
rt::Task<Result<Response>> Client::send(Request request) const {
  std::shared_ptr<detail::Engine> engine = engine_;  // the frame keeps the thread alive
  auto prepared = engine->prepare(request);
  if (!prepared) co_return fail(prepared.error());
  std::shared_ptr<detail::Transfer> t = std::move(*prepared);

  // Leaving before the wake (cancellation) takes the transfer off the thread.
  struct Withdraw {
    detail::Engine& e;
    std::shared_ptr<detail::Transfer> t;
    bool armed = true;
    ~Withdraw() {
      if (armed) e.cancel(std::move(t));
    }
  } withdraw{*engine, t};
  rt::WaitGuard guard(t->waiter);
  engine->submit(t);
  co_await guard.wait();
  // After the wake the thread has already let go of the transfer, so there is nothing left to
  // withdraw.
  withdraw.armed = false;

  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(t->result));
  if (t->refused_address) text = "the address is outside the pinned list: " + text;
  // Checked before everything else: a failed body source fails the request even when the server
  // had already sent a complete reply.
  if (t->source_error) co_return fail(t->source_error->kind, "request body: " + t->source_error->text);
  // A time limit hit before the final headers ends here as a failure. The same limit hit halfway
  // through the body of a 200 skips this branch and returns a Response with status 200, the bytes
  // so far, and timed_out set.
  if (t->result != CURLE_OK && !(t->headers_complete && code >= 200)) {
    ErrorKind kind = ErrorKind::Other;
    switch (t->result) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        kind = ErrorKind::ConnectionRefused;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        // The library reports one code for both time limits. on_prereq runs once a connection is
        // ready, new or reused, so the flag tells whether the time went into connecting or into
        // the exchange itself.
        kind = !t->connected ? ErrorKind::ConnectionRefused : ErrorKind::TimedOut;
        break;
      default: break;
    }
    co_return fail(kind, std::move(text));
  }
  Response r = std::move(t->response);
  r.status = static_cast<int>(code);
  long version = 0;
  curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0: r.http_version = 10; break;
    case CURL_HTTP_VERSION_1_1: r.http_version = 11; break;
    case CURL_HTTP_VERSION_2_0: r.http_version = 2; break;
    case CURL_HTTP_VERSION_3: r.http_version = 3; break;
    default: r.http_version = 0;
  }
  // A refused and an oversized body both surface as a generic write error, so the flags are
  // consulted before the library's text.
  if (t->body_refused)
    r.body_error = "body refused by the receiver";
  else if (t->body_overflow)
    r.body_error = "body larger than " + std::to_string(engine->options().max_body_bytes) + " bytes";
  else if (t->result != CURLE_OK)
    r.body_error = std::move(text);
  r.timed_out = r.body_error && t->result == CURLE_OPERATION_TIMEDOUT;
  r.too_large = !t->body_refused && t->body_overflow;
  co_return r;
}

}  // namespace vorna::http
