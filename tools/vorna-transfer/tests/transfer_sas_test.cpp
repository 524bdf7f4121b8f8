// vorna-transfer end to end: a security-code question on stdin ends with the connection. Both
// sides ask; one answers "no", and the other, never answered, ends at once instead of waiting
// for its time limit.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

using namespace std::chrono_literals;

struct Row {
  const char* name;
  bool sender_refuses;  // else the receiver does
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class EndToEndSasQuestion : public ::testing::TestWithParam<Row> {};

TEST_P(EndToEndSasQuestion, APeerThatRefusesEndsTheOpenQuestion) {
  const Row& row = GetParam();
  auto f = make_fixture("quic");
  const fs::path file = testsupport::write_bytes(f->dir() / "src" / "a.bin", testsupport::pattern_bytes(4096, 3));
  const std::string code = unique_code(std::string("sas-") + row.name);
  // Paranoid asks on both sides; the time limit lies far beyond the wait below.
  TransferSide asking = side({"--level", "paranoid", "--timeout", "900"});
  asking.stdin_pipe = true;
  ChildProcess& send = f->start_sender({file}, code, asking);
  ChildProcess& recv = f->start_receiver(code, f->dir() / "dest", asking);
  ChildProcess& refuser = row.sender_refuses ? send : recv;
  ChildProcess& waiter = row.sender_refuses ? recv : send;
  ASSERT_TRUE(send.wait_out("sas-confirm ")) << send.transcript() << recv.transcript();
  ASSERT_TRUE(recv.wait_out("sas-confirm ")) << recv.transcript() << send.transcript();

  refuser.send("no\n");
  EXPECT_EQ(refuser.wait_exit_code(), 1) << refuser.transcript();
  // Only a hang reaches this bound; the question itself would wait 900 s.
  EXPECT_EQ(waiter.wait_exit_code(240s), 1) << "the unanswered side still waits:\n" << waiter.transcript();
  for (ChildProcess* c : {&send, &recv}) {
    EXPECT_EQ(c->out().find("session-end ok"), std::string::npos) << c->transcript();
    EXPECT_EQ(c->out().find("\ndone\n"), std::string::npos) << c->transcript();
  }
  EXPECT_FALSE(fs::exists(f->dir() / "dest" / "a.bin")) << "no file moves without the code";
}

INSTANTIATE_TEST_SUITE_P(Rows, EndToEndSasQuestion,
                         ::testing::Values(Row{"ReceiverRefuses", false}, Row{"SenderRefuses", true}),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna::transfertool::e2e
