// Control record decoders on arbitrary bytes (the first byte picks the decoder): no crash,
// errors carry a position, a record that reads survives writing and reading again, and the
// checks that follow a read never crash.
#include <cstddef>
#include <cstdint>

#include <vorna/core/control.hpp>
#include <vorna/core/peertext.hpp>

#include "fuzz_common.hpp"

using namespace vorna;
using namespace vorna::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A new decoder needs both a new case and a larger modulus: with 14, a first byte of 16 lands on
  // case 2 and a case 14 would never run.
  switch (data[0] % 14) {
    case 0:
      round_trip(in, parse_hello, hello_to_json);
      // round_trip returns nothing, so the payload is parsed again to get a record for the checks.
      // The two contexts cover everything agreed and nothing agreed.
      if (auto h = parse_hello(in)) {
        (void)check_hello(*h, HelloContext{true, true, true, 1200});
        (void)check_hello(*h, HelloContext{});
        (void)parse_codec(h->codec);
      }
      break;
    case 1:
      round_trip(in, parse_resume_state, resume_state_to_json);
      if (auto s = parse_resume_state(in)) {
        // The counts reach the edges of the size arithmetic: 9 chunks need two bytes with seven
        // spare bits, and INT64_MAX would overflow if 7 were added to round up.
        for (int64_t c : {int64_t{0}, int64_t{9}, int64_t{-1}, INT64_MAX, int64_t{1} << 28})
          (void)check_resume_bitmap(s->have_bitmap, c);
      }
      break;
    case 2: round_trip(in, parse_ack, ack_to_json); break;
    case 3: round_trip(in, parse_done, done_to_json); break;
    case 4: {
      round_trip(in, parse_proto_error, proto_error_to_json);
      std::string shown = proto_error_from_slice(in);
      FUZZ_CHECK(shown == "peer error" || shown.starts_with("peer error: "));
      break;
    }
    case 5: round_trip(in, parse_select, file_request_to_json); break;
    case 6: round_trip(in, parse_speed_test, speed_test_to_json); break;
    case 7: round_trip(in, parse_fec_nack, fec_nack_to_json); break;
    case 8: round_trip(in, parse_peer_info, peer_info_to_json); break;
    case 9: round_trip(in, parse_skip, skip_to_json); break;
    case 10: round_trip(in, parse_select_end, select_end_to_json); break;
    case 11:
      round_trip(in, parse_lane_files, lane_files_to_json);
      if (auto l = parse_lane_files(in)) (void)check_lane_files(*l);
      break;
    case 12:
      round_trip(in, parse_lane_done, lane_done_to_json);
      if (auto l = parse_lane_done(in)) {
        auto roots = lane_done_roots(*l);
        // A record can read well and still be refused here, because its roots text need not hold
        // 64 characters per file.
        if (roots) FUZZ_CHECK(roots->size() == l->files.size());
      }
      break;
    case 13: {
      // Peer text cleaning: never longer than asked, and idempotent.
      size_t limit = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
      std::string once = sanitize_peer_text(in, limit);
      FUZZ_CHECK(sanitize_peer_text(once, limit) == once);
      // The limit counts characters, and UTF-8 takes up to four bytes for one, so a limit of 10
      // allows 40 bytes.
      FUZZ_CHECK(once.size() <= 4 * limit);
      break;
    }
  }
  return 0;
}
