#pragma once
// TLS 1.3 over a byte stream (a TCP lane): the handshake as a coroutine, then a plain
// rt::AsyncStream whose read and write directions run independently (one reading task and one
// writing task at a time).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/transport/tls/config.hpp"
#include "vorna/transport/tls/connection.hpp"

namespace vorna::transport::tls {

class TlsStream final : public rt::AsyncStream {
 public:
  // Runs the handshake of cfg.role over io and returns the stream, which owns io. On failure the
  // alert has been sent and the error text says why.
  static rt::Task<Result<std::unique_ptr<TlsStream>>> handshake(std::unique_ptr<rt::AsyncStream> io, Config cfg);

  ~TlsStream() override;

  // Application data; 0 after the peer's close_notify. A transport end without close_notify
  // is an UnexpectedEof error.
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  // Seals and sends up to 512 KiB of buf; returns how much was sent.
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override;
  rt::Task<Result<void>> flush() override;
  // Sends close_notify once, flushes and shuts the transport's sending direction.
  rt::Task<Result<void>> shutdown() override;
  // From now on writes, flushes and KeyUpdates fail; shutdown still sends close_notify. For a
  // connection closed while other tasks still hold the stream.
  void refuse_writes() { refused_.store(true); }

  // Sends a KeyUpdate now (asking the peer for one back when request_peer).
  rt::Task<Result<void>> update_keys(bool request_peer);

  const SessionInfo& info() const;
  Result<std::vector<uint8_t>> export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                      size_t length) const;
  // KeyUpdates sent / received so far.
  uint64_t write_key_generation() const;
  uint64_t read_key_generation() const;

 private:
  TlsStream(std::unique_ptr<rt::AsyncStream> io, std::unique_ptr<Connection> conn);

  // Under the write lock: sends what the reader left owed (alert, KeyUpdate answer).
  rt::Task<Result<void>> settle_owed();
  rt::Task<Result<void>> send_locked(std::vector<uint8_t>& out);
  // Reader side: sends what is owed now if the writer is idle, else leaves it to the writer.
  rt::Task<void> try_settle_from_reader();
  Result<void> check_fatal() const;
  void set_fatal(const Error& e, std::optional<uint8_t> alert);
  // A transport error of a write; when the peer is gone, what it said before it went (its
  // alert) if that is still to be read.
  rt::Task<Error> write_failure(Error e);
  // The read side's failure once everything the transport still holds has been read (the
  // peer's alert, a record that does not decrypt), or nothing when the bytes end without one.
  rt::Task<std::optional<Error>> read_side_failure();

  std::unique_ptr<rt::AsyncStream> io_;
  std::unique_ptr<Connection> conn_;
  std::optional<Error> read_error_;  // the read direction only
  // Held by a read and by a failed write that looks for the peer's last words.
  rt::AsyncMutex rlock_;

  // Shared between the two directions, under m_ (held briefly, never across a suspension).
  mutable std::mutex m_;
  std::optional<Error> fatal_;
  std::optional<uint8_t> owed_alert_;
  bool owed_update_ = false;
  std::atomic<uint64_t> write_gen_{0};
  std::atomic<uint64_t> read_gen_{0};

  // Write direction.
  rt::AsyncMutex wlock_;
  bool write_broken_ = false;   // an interrupted write left a partial record on the wire
  bool shutdown_sent_ = false;
  std::vector<uint8_t> wbuf_;

  std::atomic<bool> reading_{false};
  std::atomic<bool> refused_{false};
};

}  // namespace vorna::transport::tls
