/*
 * Turns bytes and fault switches into decisions for the rest of the server: it parses a stream's
 * request header, picks the answer to it, builds refusal and acknowledgement bytes, and composes
 * the information document. Apart from the locked stream log and the download block built on first
 * use, nothing here keeps state between calls. Faults in the options shape the streams, while the
 * variant in a document's path shapes only that one document.
 */
#include "state.hpp"

#include <set>

namespace vorna::speedtest_server {

nlohmann::json StreamLog::dump() const {
  std::lock_guard lk(m_);
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : records_)
    a.push_back({{"plane", r.plane}, {"endpoint", r.endpoint}, {"peer", r.peer}, {"sni", r.sni}, {"op", r.op},
                 {"secs", r.secs}, {"bytes_in", r.bytes_in}, {"bytes_out", r.bytes_out}, {"acked", r.acked},
                 {"note", r.note}});
  return a;
}

// The length is judged as soon as four bytes are there, so an oversized header is refused without
// waiting for its body. For {"op":"down","secs":10} the prefix is 00 00 00 17, n is 23 and used
// becomes 27; bytes after that belong to the stream. On NeedMore or Bad, used is left untouched.
HeaderParse parse_header(std::string_view buf, StreamRequest& req, size_t& used) {
  if (buf.size() < 4) return HeaderParse::NeedMore;
  // The casts through uint8_t keep a byte of 0x80 or more from being sign-extended into the higher
  // bits.
  const uint32_t n = uint32_t(uint8_t(buf[0])) << 24 | uint32_t(uint8_t(buf[1])) << 16 | uint32_t(uint8_t(buf[2])) << 8 |
                     uint32_t(uint8_t(buf[3]));
  if (n == 0 || n > 4096) return HeaderParse::Bad;
  if (buf.size() < 4 + size_t(n)) return HeaderParse::NeedMore;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next check
  // catches.
  auto j = nlohmann::json::parse(buf.substr(4, n), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("op") || !j["op"].is_string() || !j.contains("secs") ||
      !j["secs"].is_number_unsigned())
    return HeaderParse::Bad;
  req.op = j["op"].get<std::string>();
  req.secs = j["secs"].get<uint64_t>();
  // Tested after req is filled, so the log record of a refused request still shows the unknown op.
  if (req.op != "down" && req.op != "up" && req.op != "ping") return HeaderParse::Bad;
  used = 4 + n;
  return HeaderParse::Ok;
}

std::string ack_bytes(uint64_t total) {
  std::string b(8, '\0');
  // The highest byte goes first: a total of 258 gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) b[size_t(i)] = char(total >> (56 - 8 * i));
  return b;
}

Answer answer_for(const ServerState& st, const StreamRequest& req) {
  // Pings are settled first, so the refusal faults touch only the other ops. Below, the order is
  // the precedence when several faults are set.
  if (req.op == "ping") return st.fault("no-ping") ? Answer::Silent : Answer::Serve;
  if (st.fault("refuse-json")) return Answer::RefuseJson;
  if (st.fault("refuse-garbage")) return Answer::RefuseGarbage;
  if (st.fault("refuse-silent")) return Answer::RefuseSilent;
  if (st.fault("close-early")) return Answer::CloseEarly;
  if (st.fault("no-status")) return Answer::Silent;
  return Answer::Serve;
}

std::string refusal_bytes(Answer a) {
  switch (a) {
    // The explicit lengths are needed because the leading status byte 0 would otherwise end the
    // string at once. They count that byte plus the body, here 1 + 23.
    case Answer::RefuseJson: return std::string("\0{\"error\":\"server busy\"}", 24);
    case Answer::RefuseGarbage: return std::string("\0<html>nope", 11);
    case Answer::RefuseSilent: return std::string("\0", 1);
    default: return {};
  }
}

std::pair<int, std::string> info_document(const ServerState& st, std::string_view variant, const std::string& peer) {
  std::set<std::string> v;
  std::string cur;
  // The added comma flushes the last word. "wrong-pin,tcp-dead/quic-refused" gives three switches,
  // and empty pieces are dropped.
  for (char c : std::string(variant) + ",") {
    if (c == ',' || c == '/') {
      if (!cur.empty()) v.insert(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  auto has = [&](const char* s) { return v.contains(s); };
  if (has("status-404")) return {404, "{\"error\":\"not found\"}"};
  if (has("status-500")) return {500, "oops"};
  if (has("bad-json")) return {200, "{\"enabled\":true,"};
  if (has("disabled")) return {200, "{\"enabled\":false}"};

  const std::string& h = st.opts.advertise;
  // A colon in the host means an IPv6 address, which needs brackets: ::1 with port 443 becomes
  // [::1]:443.
  auto at = [&](uint16_t port) { return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port); };
  nlohmann::ordered_json d;
  d["name"] = st.opts.name;
  if (!has("no-enabled")) d["enabled"] = true;
  if (!has("no-tcp")) d["tcp"] = at(has("tcp-dead") ? st.ports.tcp_dead : st.ports.tcp);
  if (!has("no-tcp-alt")) d["tcpAlt"] = at(has("alt-dead") ? st.ports.tcp_dead : st.ports.tcp_alt);
  if (!st.opts.tcp_alt_sni.empty()) d["tcpAltSni"] = st.opts.tcp_alt_sni;
  if (!has("no-quic")) d["quic"] = at(has("quic-refused") ? st.ports.quic_refuse : st.ports.quic);
  if (!has("no-quic-alt")) d["quicAlt"] = at(has("alt-dead") ? st.ports.quic_refuse : st.ports.quic_alt);
  if (!has("no-pin")) d["certSha256"] = has("wrong-pin") ? st.other_pin : st.pin;
  if (has("bad-client-ip"))
    d["clientIp"] = "=HYPERLINK(\"x\")";
  else if (st.opts.client_ip == "peer")
    d["clientIp"] = peer;
  else if (!st.opts.client_ip.empty())
    d["clientIp"] = st.opts.client_ip;
  if (!st.opts.client_country.empty()) d["clientCountry"] = st.opts.client_country;
  if (!st.opts.client_city.empty()) d["clientCity"] = st.opts.client_city;
  if (!st.opts.server_location.empty()) d["serverLocation"] = st.opts.server_location;
  if (has("nulls")) d["serverLocation"] = nullptr, d["clientCity"] = nullptr;
  std::string body = d.dump();
  // Position 1 is just after the opening brace, so the text then holds "name" twice, the inserted
  // one first. It has to be done on the text, as a JSON object here keeps one value per key.
  if (has("duplicate")) body.insert(1, "\"name\":\"first\",");
  return {200, body};
}

const std::string& download_block() {
  static const std::string b = [] {
    std::string s(1 << 20, '\0');
    // The xorshift steps need a nonzero start, as zero would map to itself for ever. The fixed
    // start gives the same bytes in each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = char(x);
    }
    return s;
  }();
  return b;
}

}  // namespace vorna::speedtest_server
