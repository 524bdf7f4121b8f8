#pragma once
// What every part of the server shares: the options, the certificates' pins, the ports, the
// record of streams, and the stream protocol's header.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/speedtest_server/options.hpp"

namespace vorna::speedtest_server {

// One stream or connection as the server saw it.
struct StreamRecord {
  std::string plane;  // "tls" or "quic"
  std::string endpoint;  // "tcp", "tcpalt", "quic", "quicalt"
  std::string peer;   // the client's address
  std::string sni;
  std::string op;     // "down", "up", "ping"; "" for a connection that sent no header
  uint64_t secs = 0;
  uint64_t bytes_in = 0, bytes_out = 0, acked = 0;
  std::string note;   // how it ended, or why it was refused
};

class StreamLog {
 public:
  size_t open(StreamRecord r) {
    std::lock_guard lk(m_);
    records_.push_back(std::move(r));
    return records_.size() - 1;
  }
  template <class F>
  void update(size_t i, F&& f) {
    std::lock_guard lk(m_);
    f(records_[i]);
  }
  nlohmann::json dump() const;

 private:
  mutable std::mutex m_;
  std::vector<StreamRecord> records_;
};

struct Ports {
  uint16_t http = 0, tcp = 0, tcp_alt = 0, tcp_dead = 0, quic = 0, quic_alt = 0, quic_refuse = 0;
};

struct ServerState {
  Options opts;
  std::string pin;        // SHA-256 of the served certificate
  std::string other_pin;  // of a certificate never served
  Ports ports;
  StreamLog log;
  std::atomic<bool> stop{false};

  bool fault(std::string_view f) const { return opts.faults.contains(f); }
};

struct StreamRequest {
  std::string op;
  uint64_t secs = 0;
};
enum class HeaderParse { NeedMore, Bad, Ok };
// The header at the start of `buf`: 4-byte big-endian length (at most 4096), then a JSON object
// with the text "op" and the unsigned "secs". `used` is its length when Ok.
HeaderParse parse_header(std::string_view buf, StreamRequest& req, size_t& used);

// The 8-byte big-endian acknowledgement of a running total.
std::string ack_bytes(uint64_t total);

// How the server answers a data stream after its header, as the faults say.
enum class Answer { Serve, RefuseJson, RefuseGarbage, RefuseSilent, CloseEarly, Silent };
Answer answer_for(const ServerState& st, const StreamRequest& req);
// The bytes of a refusal (status and body in one write).
std::string refusal_bytes(Answer a);

// The information document for the comma- or slash-separated switches in `variant` (the path
// before "/storage/speedtest-info"); status and body.
std::pair<int, std::string> info_document(const ServerState& st, std::string_view variant, const std::string& peer);

// A 1 MiB block of bytes to send on download streams.
const std::string& download_block();

}  // namespace vorna::speedtest_server
