// The receivers' read step against scripted socket results, for the failures a real socket does
// not give on demand: what counts as a read, and that an unexpected failure never leaves the
// level-triggered source waking for the same datagram.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "shared/channels/DatagramSocket.h"

namespace olvani {
namespace {

constexpr const char* host = "169.254.10.2";

// Answers receive() from a script, then -EAGAIN; discard() from its own script.
class ScriptedInput final : public DatagramInput {
 public:
  struct Read {
    ssize_t result;  // used when payload is empty
    std::string source = host;
    std::string payload = {};
  };

  std::deque<Read> reads;
  std::deque<ssize_t> discards;
  int receives = 0;
  int discardCalls = 0;

  ssize_t receive(std::span<std::uint8_t> buffer, char* source, std::size_t sourceSize) override {
    ++receives;
    if (reads.empty()) return -EAGAIN;
    Read read = reads.front();
    reads.pop_front();
    if (read.payload.empty()) return read.result;
    std::snprintf(source, sourceSize, "%s", read.source.c_str());
    std::memcpy(buffer.data(), read.payload.data(), read.payload.size());
    return static_cast<ssize_t>(read.payload.size());
  }
  ssize_t discard() override {
    ++discardCalls;
    if (discards.empty()) return -EAGAIN;
    ssize_t result = discards.front();
    discards.pop_front();
    return result;
  }
};

ScriptedInput::Read datagram(std::string payload, std::string source = host) {
  return {0, std::move(source), std::move(payload)};
}

struct Outcome {
  BatchEnd end;
  std::vector<std::string> handed;
};

Outcome run(ScriptedInput& input, int reads) {
  std::uint8_t buffer[64];
  Outcome outcome;
  outcome.end = readDatagramBatch(input, host, buffer, reads, [&](ByteView bytes) {
    outcome.handed.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return outcome;
}

TEST(DatagramBatch, SkippedDatagramsCountAsReads) {
  ScriptedInput input;
  input.reads = {{-EMSGSIZE}, datagram("a"), {-EACCES}, datagram("b", "169.254.10.9"), datagram("c")};
  auto first = run(input, 4);
  EXPECT_EQ(first.end, BatchEnd::more);
  EXPECT_EQ(first.handed, std::vector<std::string>{"a"});
  auto second = run(input, 4);
  EXPECT_EQ(second.end, BatchEnd::drained);
  EXPECT_EQ(second.handed, std::vector<std::string>{"c"});
}

TEST(DatagramBatch, SourceMustMatchTheWholeAddressText) {
  ScriptedInput input;
  input.reads = {datagram("prefix", "169.254.10.2"), datagram("longer", "169.254.10.20"),
                 datagram("shorter", "169.254.10.")};
  auto outcome = run(input, 8);
  EXPECT_EQ(outcome.handed, std::vector<std::string>{"prefix"});
}

TEST(DatagramBatch, UnexpectedFailureThrowsAwayTheHeadDatagramOrReportsTheSocketFailed) {
  struct Case {
    const char* name;
    ssize_t discard;
    BatchEnd end;
  };
  const Case cases[] = {
      {"head datagram thrown away", 1, BatchEnd::drained},
      {"nothing left to throw away", -EAGAIN, BatchEnd::drained},
      {"descriptor broken", -EBADF, BatchEnd::failed},
      {"not a socket", -ENOTSOCK, BatchEnd::failed},
      {"short of buffers while throwing away", -ENOBUFS, BatchEnd::starved},
      {"short of memory while throwing away", -ENOMEM, BatchEnd::starved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput input;
    input.reads = {datagram("before"), {-EIO}, datagram("after")};
    input.discards = {c.discard};
    auto outcome = run(input, 32);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.handed, std::vector<std::string>{"before"});
    EXPECT_EQ(input.discardCalls, 1);
    // The batch ends at the failure: the next datagram waits for the next wake-up.
    EXPECT_EQ(input.receives, 2);
  }
}

// A shortage passes: the datagram at the head is kept for the read after the pause.
TEST(DatagramBatch, ShortageEndsTheBatchStarvedAndKeepsTheDatagram) {
  for (const ssize_t shortage : {-ENOBUFS, -ENOMEM}) {
    SCOPED_TRACE(shortage);
    ScriptedInput input;
    input.reads = {datagram("before"), {shortage}, datagram("after")};
    auto outcome = run(input, 32);
    EXPECT_EQ(outcome.end, BatchEnd::starved);
    EXPECT_EQ(outcome.handed, std::vector<std::string>{"before"});
    EXPECT_EQ(input.discardCalls, 0);
  }
}

TEST(DatagramBatch, NothingWaitingEndsAtOnceWithoutThrowingAnythingAway) {
  ScriptedInput input;
  auto outcome = run(input, 32);
  EXPECT_EQ(outcome.end, BatchEnd::drained);
  EXPECT_EQ(input.receives, 1);
  EXPECT_EQ(input.discardCalls, 0);
}

}  // namespace
}  // namespace olvani
