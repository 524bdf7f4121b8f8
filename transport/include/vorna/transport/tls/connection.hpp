#pragma once
// A TLS 1.3 connection over records, without I/O: bytes received go in, bytes to send come out.
// After the handshake its two directions are separate objects (ReadHalf, WriteHalf) that share
// no mutable state, so one task may read while another writes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/transport/tls/config.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::tls {

class Connection;

// The receiving direction: record parsing, decryption, alerts, KeyUpdate and tickets.
class ReadHalf {
 public:
  enum class Status : uint8_t { NeedMore, Data, Closed };

  ReadHalf(ReadHalf&&) noexcept;
  ReadHalf& operator=(ReadHalf&&) noexcept;
  ~ReadHalf();

  // Appends bytes received from the wire.
  void feed(std::span<const uint8_t> wire);
  // Processes buffered records until application data is ready (or, with drain, until no whole
  // record is left), the peer sent close_notify, or more bytes are needed. Errors are sticky.
  Result<Status> poll(bool drain = false);
  // Copies out buffered application data; returns how much.
  size_t read(std::span<uint8_t> out);
  // With nothing decrypted buffered: decrypts whole records straight into out while each fits
  // (no copy through the buffer); stops before a record that is incomplete or does not fit,
  // and after a KeyUpdate. Returns the application bytes written. Errors are sticky.
  Result<size_t> read_direct(std::span<uint8_t> out);
  // A socket read straight into the receive buffer: room for at least `want` bytes, then the
  // count actually read.
  std::span<uint8_t> input_space(size_t want);
  void commit_input(size_t n);
  size_t buffered() const;
  bool closed() const;
  // True once each time the peer asked for a KeyUpdate of ours.
  bool take_update_request();
  // After a failed poll: the alert owed to the peer (none when the peer's alert ended it).
  std::optional<uint8_t> failure_alert() const;
  // KeyUpdates received so far.
  uint64_t key_generation() const;

  struct Impl;  // the engine's internals

 private:
  friend class Connection;
  explicit ReadHalf(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> p_;
};

// The sending direction: sealing records, KeyUpdate before the record limit, alerts.
class WriteHalf {
 public:
  WriteHalf(WriteHalf&&) noexcept;
  WriteHalf& operator=(WriteHalf&&) noexcept;
  ~WriteHalf();

  // Seals application data into records (at most 2^14 bytes each) appended to out, sending a
  // KeyUpdate first whenever the key has sealed its share of records.
  Result<void> write(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Sends a KeyUpdate (asking the peer to answer with its own when request_peer) and moves to
  // the next key.
  Result<void> update_keys(bool request_peer, std::vector<uint8_t>& out);
  // Seals an alert (close_notify, or a fatal one after which nothing more is sent).
  Result<void> send_alert(uint8_t description, std::vector<uint8_t>& out);
  // KeyUpdates sent so far.
  uint64_t key_generation() const;
  bool closed() const;  // close_notify or a fatal alert went out

  struct Impl;  // the engine's internals

 private:
  friend class Connection;
  explicit WriteHalf(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> p_;
};

class Connection {
 public:
  // Validates the configuration (quic must be off).
  static Result<std::unique_ptr<Connection>> create(Config cfg);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Client: queues the ClientHello. Server: nothing to do.
  Result<void> start();
  // Processes received bytes: the handshake, then application records. On a failure the alert
  // for the peer is queued in the output; the error is sticky.
  Result<void> receive(std::span<const uint8_t> wire);
  // Bytes to send, in order; empties the queue.
  std::vector<uint8_t> take_output();
  bool has_output() const;

  bool handshake_complete() const;
  bool failed() const;
  // The alert queued for the peer after a failure, if any.
  std::optional<uint8_t> failure_alert() const;
  // Valid after the handshake (the suite and group as soon as they are known).
  const SessionInfo& info() const;
  // RFC 8446 section 7.5; refused before the handshake completes.
  Result<std::vector<uint8_t>> export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                      size_t length) const;

  // After the handshake: application data without I/O.
  size_t read(std::span<uint8_t> out);
  bool peer_closed() const;
  Result<void> write(std::span<const uint8_t> data);
  Result<void> update_keys(bool request_peer);
  // Queues close_notify.
  Result<void> close();

  // The two directions, for a caller that drives them separately after the handshake.
  ReadHalf& reader();
  WriteHalf& writer();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> p_;
};

}  // namespace vorna::transport::tls
