/*
 * Receives one file's chunks over several data streams and acknowledges them on the control
 * stream. TaggedReaders::run starts a read_tagged_stream coroutine per incoming stream and holds
 * back further streams at its cap. A reader takes a header and payload, claims the index, and
 * hands the bytes to commit_chunk on a blocking thread. That function checks and writes them and
 * marks the resume journal, after which the reader updates the progress figures and sends an ack.
 * Readers share the intake, the journal and the control stream; a failure is stored in the intake
 * before its signal is raised.
 */
#include "vorna/recv/tagged.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "vorna/base/diag.hpp"
#include "vorna/core/control.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transfer/compress.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t ns_since(Clock::time_point t) {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}

core::ProtoError perr(std::string code, std::string message) { return core::ProtoError{std::move(code), std::move(message)}; }

// A frame's provisional bytes while it arrives: in flight for the watchdog, never in the
// progress figures, which count a chunk once it is verified and on disk.
class Credit {
 public:
  explicit Credit(const TaggedReaderInputs& in) : in_(in) {}
  // Runs on whichever path leaves the frame, so a stalled, cut off or refused frame leaves no
  // bytes behind in the shared counter.
  ~Credit() { take_back(); }

  void add(uint64_t d) {
    credited_ += int64_t(d);
    // The time is held at 1 or more because the stall watchdog takes 0 to mean that nothing has
    // arrived yet.
    in_.progress->receive_activity_ms.store(std::max<uint64_t>(transfer::process_now_ms(), 1));
    if (in_.in_flight) in_.in_flight->fetch_add(int64_t(d));
  }
  // Can be called again without effect: credited_ is zeroed, so the destructor does not subtract
  // the same bytes twice.
  void take_back() {
    if (credited_ != 0 && in_.in_flight) in_.in_flight->fetch_sub(credited_);
    credited_ = 0;
  }

 private:
  const TaggedReaderInputs& in_;
  int64_t credited_ = 0;
};

void stall_line(std::chrono::seconds t) {
  diag::linef("[recv] data stream stalled mid-frame (no data for %llus); dropping subflow\n",
              static_cast<unsigned long long>(t.count()));
}

// Called with named values only: temporaries in a co_await's arguments are not safe here.
rt::Task<void> record_failure(const TaggedReaderInputs& in, const core::ProtoError& e) {
  core::ProtoError copy = e;
  // Replaces a failure already stored, where the watchdog only fills an empty slot. The store
  // comes before the signal, so a task woken by the signal finds the failure in place.
  co_await in.intake->failure.replace(std::move(copy));
  in.intake->signal.raise();
}

// A chunk header read refused for a payload length above the chunk size.
bool chunk_too_long(const Error& e) {
  return e.kind == ErrorKind::Other && e.text.starts_with("chunk payload length ") &&
         e.text.find(" above chunk size ") != std::string::npos;
}

}  // namespace

// The last chunk takes what is left: with size 10, chunk_size 4 and chunk_count 3, indexes 0 and 1
// give 4 and index 2 gives 2. An index past the end still gives chunk_size, so the range has to be
// checked first, as read_tagged_stream does.
uint64_t expected_chunk_len(const core::FileManifest& m, int64_t index) {
  if (index < 0 || m.chunk_size <= 0) return 0;
  if (index == m.chunk_count - 1) {
    const int64_t rest = m.size - index * m.chunk_size;
    return rest > 0 ? uint64_t(rest) : 0;
  }
  return uint64_t(m.chunk_size);
}

// The order carries the guarantee: length and hash are checked before anything reaches the partial
// file, and the journal is marked last, so a marked chunk has already been matched and written. A
// failure at any step returns before the mark.
tl::expected<CommitTimes, core::ProtoError> commit_chunk(ChunkCommit c, platform::FdFile& partial,
                                                         catalog::ResumeJournal& journal, ArrivalCvs* arrival,
                                                         const std::vector<core::Hash32>* cv_layer,
                                                         std::mutex* write_mu) {
  const auto start = Clock::now();
  const std::string idx = std::to_string(c.index);
  // Owns the decompressed bytes that data points into, so it has to live until the write is done.
  std::vector<uint8_t> plain;
  std::span<const uint8_t> data = c.payload;
  if (c.compressed) {
    auto d = transfer::decompress_chunk(c.codec, c.payload, size_t(c.expected_len));
    if (!d) return tl::unexpected(perr("bad_frame", "decompress chunk " + idx + ": " + d.error().text));
    if (d->size() != c.expected_len)
      return tl::unexpected(perr("bad_frame", "decompress chunk " + idx + ": decompress: got " +
                                                  std::to_string(d->size()) + " bytes, expected " +
                                                  std::to_string(c.expected_len)));
    plain = std::move(*d);
    data = plain;
  }
  // Decompressed data has passed this already; for a raw payload it is the check that stops a
  // short or long frame from being written at this chunk's offset.
  if (data.size() != c.expected_len) return tl::unexpected(perr("bad_frame", "invalid frame index=" + idx + " (bad length)"));
  core::Hash32 want = c.value;
  // When the layer has an entry for this index, that entry replaces the value carried in the
  // frame; otherwise the frame's own value is what the data must match.
  if (cv_layer && size_t(c.index) < cv_layer->size()) want = (*cv_layer)[size_t(c.index)];
  bool ok = false;
  // With arrival values kept, the comparison uses a chaining value, which depends on the chunk's
  // position as well as its bytes. Without them it is a plain hash of the chunk. The wanted value
  // must be of the same kind.
  if (arrival) {
    // An empty chunk has no chaining value; it never matches.
    auto cv = data.empty() ? Result<crypto::Blake3Hash>(fail("empty chunk"))
                           : crypto::chunk_cv(data, uint64_t(c.index), uint64_t(c.chunk_size));
    ok = cv && crypto::ct_equal(*cv, want);
  } else {
    ok = crypto::ct_equal(crypto::chunk_hash(data), want);
  }
  if (!ok) return tl::unexpected(perr("hash_mismatch", "chunk " + idx + " hash mismatch"));
  const auto checked = Clock::now();
  const uint64_t check_ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(checked - start).count());
  {
    std::unique_lock<std::mutex> turn;
    // Only the write takes turns; decompression and hashing are finished by now and can run side
    // by side for different chunks.
    if (write_mu) turn = std::unique_lock(*write_mu);
    if (auto w = partial.write_at(uint64_t(c.index) * uint64_t(c.chunk_size), data); !w)
      return tl::unexpected(perr("io_error", "write chunk " + idx + ": " + w.error().text));
  }
  if (arrival) {
    // A repeated index with the same value passes and keeps the stored entry. A different value
    // fails before the journal is marked.
    if (auto have = arrival->get(size_t(c.index))) {
      if (!crypto::ct_equal(*have, want))
        return tl::unexpected(perr("hash_mismatch", "chunk " + idx + " committed twice with different content"));
    } else {
      (void)arrival->set(size_t(c.index), want);
    }
  }
  if (auto m = catalog::mark_chunk_received(journal, c.index); !m)
    return tl::unexpected(perr("io_error", "journal mark " + idx + ": " + m.error().text));
  // check_ns covers decompression and hashing; the second figure covers the wait for the write
  // lock, the write and the journal mark.
  return CommitTimes{check_ns, ns_since(checked)};
}

rt::Task<void> read_tagged_stream(DataStream stream, TaggedReaderInputs in) {
  const auto& m = in.intake->manifest;
  const bool with_flag = in.codec != 0;
  const uint64_t max_len = m.chunk_size > 0 ? uint64_t(m.chunk_size) : 0;
  const wire::StallTimeout stall = std::chrono::duration_cast<Clock::duration>(in.chunk_timeout);
  auto& progress = *in.progress;
  for (;;) {
    // Made anew for each frame, so every exit from the loop body gives back that frame's
    // provisional bytes.
    Credit credit(in);
    auto h = co_await wire::read_chunk_header(*stream, with_flag, max_len, stall);
    if (!h) {
      // A frame above the chunk size is refused; the end between two frames or a reset only
      // ends the reader.
      if (chunk_too_long(h.error())) {
        co_await record_failure(in, perr("bad_frame", "invalid frame (" + h.error().text + ")"));
        co_return;
      }
      if (h.error().kind == ErrorKind::TimedOut) stall_line(in.chunk_timeout);
      co_return;
    }
    // A header index too large for int64_t turns negative here and is refused by the range check
    // below.
    const int64_t index = int64_t(h->index);
    if (index < 0 || index >= m.chunk_count) {
      const auto e = perr("bad_frame", "invalid frame index=" + std::to_string(index));
      co_await record_failure(in, e);
      co_return;
    }
    const bool compressed = with_flag && h->flag.value_or(0) != 0 && h->length >= 1;
    const uint64_t expected = expected_chunk_len(m, index);

    // Read straight into a pooled buffer; untouched pages of it cost nothing, so a frame that
    // only announces a large length holds no memory.
    transfer::ChunkBuffer payload =
        in.intake->buffers ? in.intake->buffers->take(size_t(h->length)) : transfer::ChunkBuffer(size_t(h->length));
    uint64_t counted = 0;
    size_t got = 0;
    while (got < h->length) {
      // The timeout restarts with each read, so a slow frame that keeps moving is not dropped;
      // only a gap of chunk_timeout ends the stream.
      auto n = co_await rt::select_timeout(in.chunk_timeout, stream->read_some(payload.span().subspan(got)));
      if (!n) {
        stall_line(in.chunk_timeout);
        co_return;
      }
      // An error or an end inside a frame ends this reader without recording a failure, and the
      // partial payload is discarded.
      if (!*n || **n == 0) co_return;
      got += **n;
      const uint64_t received = got;
      // Compressed bytes are scaled to the chunk's plain size: 500 of 1000 received for an
      // expected 4000 count as 2000. The 128-bit product cannot overflow. Raw bytes are capped at
      // the expected length, so an overlong frame earns no extra credit.
      const uint64_t now_counted =
          compressed ? uint64_t((unsigned __int128)received * expected / h->length) : std::min(received, expected);
      if (now_counted > counted) {
        credit.add(now_counted - counted);
        counted = now_counted;
      }
    }

    // Claimed only once the payload is complete, so a stream that stalls midway does not hold the
    // index.
    auto claim = in.intake->taken.claim(uint64_t(index), in.journal.get());
    std::optional<int64_t> dw;
    int64_t high_water = 0;
    // Without a claim the payload is dropped. It had to be read all the same to reach the next
    // header, and the ack below still goes out with the journal's current count.
    if (!claim) {
      credit.take_back();
      high_water = catalog::journal_chunks_present(*in.journal);
    } else {
      ChunkCommit c{std::move(payload), expected, index, m.chunk_size, h->hash, compressed, in.codec};
      auto partial = in.intake->partial;
      auto journal = in.journal;
      auto intake = in.intake;
      auto layer = in.cv_layer;
      // The job owns the payload and its own copies of the handles, so it does not refer to this
      // coroutine's frame while it runs on another thread.
      auto job = [c = std::move(c), partial, journal, intake, layer]() mutable {
        return commit_chunk(std::move(c), *partial, *journal, intake->arrival_cvs.get(), layer.get(), &intake->write_mu);
      };
      tl::expected<CommitTimes, core::ProtoError> r = tl::unexpected(perr("io_error", "io task failed: no result"));
      // The text is carried out of the handler because co_await is not allowed inside a catch
      // block.
      std::string crashed;
      try {
        r = co_await rt::spawn_blocking(std::move(job));
      } catch (const std::exception& e) {
        crashed = e.what();
      }
      // Released only after the job has ended, so on success the journal already holds the chunk
      // when the index becomes free again.
      claim.reset();
      if (!crashed.empty()) {
        credit.take_back();
        const auto e = perr("io_error", "io task failed: " + crashed);
        co_await record_failure(in, e);
        co_return;
      }
      if (!r) {
        credit.take_back();
        const core::ProtoError e = r.error();
        co_await record_failure(in, e);
        co_return;
      }
      progress.stage.verify_ns.fetch_add(r->check_ns);
      progress.stage.write_ns.fetch_add(r->write_ns);
      progress.stage.write_bytes.fetch_add(expected);
      // The provisional bytes go back before the same bytes are added to the progress figures as
      // done.
      credit.take_back();
      progress.note_bytes_moved(int64_t(expected));
      progress.chunks_done.fetch_add(1);
      progress.bytes_done.fetch_add(int64_t(expected));
      progress.receive_activity_ms.store(std::max<uint64_t>(transfer::process_now_ms(), 1));
      high_water = catalog::journal_chunks_present(*in.journal);
      if (catalog::journal_is_complete(*in.journal)) in.intake->signal.raise();
      const uint64_t stop = in.intake->stop_after_chunks;
      // Tested after the commit, so the chunk that reaches the limit is on disk and in the
      // journal, but no ack is sent for it.
      if (stop > 0 && uint64_t(high_water) >= stop) {
        const auto e = perr("test_interrupt", "simulated interruption");
        co_await record_failure(in, e);
        co_return;
      }
    }
    dw = progress.due_write_rate();
    const std::string json = core::ack_to_json(core::Ack{index, high_water, dw, std::nullopt});
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    Result<void> w;
    {
      // Held for the whole frame, so acks from other readers and the watchdog's heartbeats cannot
      // mix their bytes into this one.
      auto hold = co_await in.control->lock.lock();
      w = co_await wire::write_frame(in.control->stream, wire::FrameType::Ack, bytes);
    }
    if (!w) co_return;
  }
}

rt::JoinHandle<void> spawn_tagged_reader(const boost::asio::any_io_executor& ex, DataStream stream,
                                         TaggedReaderInputs in) {
  return rt::spawn(ex, read_tagged_stream(std::move(stream), std::move(in)));
}

// 256 MiB divided by the chunk size, held between 1 and 32, then doubled. Chunks of 16 MiB give 16
// lanes and 32 readers, 1 MiB gives the ceiling of 64, and 512 MiB gives the floor of 2.
size_t reader_cap_for(int64_t chunk_size) {
  const uint64_t cs = chunk_size > 0 ? uint64_t(chunk_size) : 1;
  const uint64_t lanes = std::clamp<uint64_t>((256ull << 20) / cs, 1, 32);
  return size_t(2 * lanes);
}

// The cap is at least 1; with 0, run would refuse the first stream it received.
TaggedReaders::TaggedReaders(boost::asio::any_io_executor ex, TaggedReaderInputs in, size_t cap)
    : ex_(std::move(ex)), in_(std::move(in)), cap_(std::max<size_t>(cap, 1)) {}

void TaggedReaders::abort_all() {
  for (auto& r : readers_) r.abort();
}

rt::Task<void> TaggedReaders::run(rt::Receiver<DataStream> streams) {
  auto ended = std::make_shared<rt::Watch<uint64_t>>(0);
  auto start_reader = [&](DataStream s) {
    const size_t now = running_->fetch_add(1) + 1;
    size_t peak = peak_.load();
    // Raises the peak to at least now. A failed exchange reloads peak, so the loop stops once
    // another thread has stored a higher value.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    // Captures nothing and takes everything as parameters, which are copied into the coroutine's
    // frame; captures would be lost with the lambda object when start_reader returns.
    auto body = [](DataStream s, TaggedReaderInputs in, std::shared_ptr<std::atomic<size_t>> running,
                   std::shared_ptr<rt::Watch<uint64_t>> ended) -> rt::Task<void> {
      struct Done {
        std::shared_ptr<std::atomic<size_t>> running;
        std::shared_ptr<rt::Watch<uint64_t>> ended;
        // The count drops before the change is published, so a waiter woken by it sees the free
        // place.
        ~Done() {
          running->fetch_sub(1);
          ended->modify([](uint64_t& v) { ++v; });
        }
      } done{running, ended};
      co_await read_tagged_stream(std::move(s), std::move(in));
    };
    readers_.push_back(rt::spawn(ex_, body(std::move(s), in_, running_, ended)));
  };
  for (;;) {
    auto s = co_await streams.recv();
    if (!s) break;
    while (running_->load() >= cap_) {
      // With a cap of 32 this is reached with 32 readers running, one stream in hand and 32
      // queued: 65 streams, more than the 64 named in the message.
      if (streams.size() >= cap_) {
        abort_all();
        for (auto& r : readers_) (void)co_await r.join();  // nothing of theirs outlives the call
        core::ProtoError e{"bad_frame", "too many data streams for one file (more than " + std::to_string(2 * cap_) + ")"};
        co_await in_.intake->failure.replace(std::move(e));
        in_.intake->signal.raise();
        co_return;
      }
      const uint64_t seen = ended->get();
      // A reader that ends between the load above and this get is already part of seen and would
      // not wake the wait. The 100 ms limit covers that case and also lets the queue length be
      // looked at again.
      auto changed = ended->wait_for([seen](uint64_t v) { return v != seen; });
      (void)co_await rt::select_timeout(std::chrono::milliseconds(100), std::move(changed));
    }
    start_reader(std::move(*s));
  }
  // The channel has closed; returning only after the joins means no reader is still at work when
  // run ends.
  for (auto& r : readers_) (void)co_await r.join();
}

}  // namespace vorna::recv
