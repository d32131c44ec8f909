#include "base/log.h"

#include <atomic>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/output_ends.h"
#include "support/process.h"
#include "support/stdout_pipe.h"

namespace {

using namespace std::chrono_literals;

TEST(EscapeForLog, ControlsBackslashesAndBrokenUtf8AreEscapedPrintableTextIsNot) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain /cards/wlive/1 ,sf 0.5 ~!@#$%^&*()", "plain /cards/wlive/1 ,sf 0.5 ~!@#$%^&*()"},
      // A typed backslash and "n" must not read back as the line break below.
      {"back\\slash \\n \\x1b \\\\", "back\\\\slash \\\\n \\\\x1b \\\\\\\\"},
      {"a\nSending alert: forged", "a\\nSending alert: forged"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"Café € 😀 \u2027\u202f\u2065\u206a", "Café € 😀 \u2027\u202f\u2065\u206a"},  // no control
      {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u0080\\u009b\\u009f\xc2\xa0"},       // C1 controls
      {"\u2028\u2029", "\\u2028\\u2029"},  // line and paragraph separators
      // Bidirectional embeddings, overrides and isolates: U+202E shows "gpj.exe" as "exe.jpg".
      {"\u202a\u202b\u202c\u202d\u202egpj.exe", "\\u202a\\u202b\\u202c\\u202d\\u202egpj.exe"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"\x9b"
       "2J",
       "\\x9b2J"},                          // a lone byte that 8-bit terminals obey
      {"\xff\xc0\xaf", "\\xff\\xc0\\xaf"},  // never UTF-8; an overlong "/"
      {"\xe2\x82", "\\xe2\\x82"},           // cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(base::escapeForLog(c.in), c.out) << c.out;
}

TEST(CutForLog, KeepsUpTo512BytesAndSaysHowManyWereLeftOut) {
  const std::string fits(512, 'a');
  EXPECT_EQ(base::cutForLog(fits), fits);
  EXPECT_EQ(base::cutForLog(fits + "b"), fits + "... (1 more bytes)");
  EXPECT_EQ(base::cutForLog(std::string(60000, 'c')),
            std::string(512, 'c') + "... (59488 more bytes)");
}

TEST(CutForLog, NeverCutsAUtf8SequenceOrAnEscapeInTwo) {
  // "é" is two bytes and would straddle the limit of 10.
  EXPECT_EQ(base::cutForLog("123456789é"
                            "z",
                            10),
            "123456789... (3 more bytes)");
  // An escape straddling the limit goes whole.
  EXPECT_EQ(base::cutForLog("12345678\\x1bz", 10), "12345678... (5 more bytes)");
  EXPECT_EQ(base::cutForLog("123456\\u009bz", 10), "123456... (7 more bytes)");
  // One that ends at the limit stays.
  EXPECT_EQ(base::cutForLog("123456\\x1bz", 10), "123456\\x1b... (1 more bytes)");
  // An escaped backslash is an escape too, and the letter after it starts none.
  EXPECT_EQ(base::cutForLog("123456789\\\\z", 10), "123456789... (3 more bytes)");
  EXPECT_EQ(base::cutForLog("12345\\\\u009bz", 10), "12345\\\\u00... (3 more bytes)");
  EXPECT_EQ(base::cutForLog("1234\\\\\\u202ez", 10), "1234\\\\... (7 more bytes)");
}

// Lines far beyond what one write to a pipe takes whole must still come out whole, each
// followed by its own line break.
TEST(PrintLine, LongLinesComeOutWhole) {
  constexpr int kKinds = 4;  // kinds of line, written in turn
  constexpr int kLines = 20;
  constexpr std::size_t kLength = 200000;
  std::string out;
  {
    testing_support::StdoutPipe pipe;
    for (int i = 0; i < kLines; ++i) {
      for (int k = 0; k < kKinds; ++k) base::printLine(std::string(kLength, 'a' + k));
    }
    out = pipe.text();
  }
  std::istringstream in(out);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_EQ(line.size(), kLength) << "line " << count;
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count;
  }
  EXPECT_EQ(count, kKinds * kLines);
}

std::atomic<int> interruptions{0};

// A write that a signal interrupts once it has taken part of a line returns that part: the
// rest must follow, so that the line still comes out whole and once.
TEST(PrintLine, ALineThatOneWriteTakesOnlyInPartComesOutWholeAndOnce) {
  testing_support::OutputEnds ends;  // a pipe of one page, read only when the test says so
  const int page = ::fcntl(ends.writeEnd(), F_GETPIPE_SZ);
  ASSERT_GT(page, 0);
  struct sigaction count = {};
  struct sigaction saved = {};
  count.sa_handler = [](int) { interruptions.fetch_add(1); };
  ::sigemptyset(&count.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &saved), 0);
  const int savedStdout = ::dup(STDOUT_FILENO);
  ::dup2(ends.writeEnd(), STDOUT_FILENO);
  ends.closeWrite();

  const std::string line(3 * static_cast<std::size_t>(page), 'a');
  std::thread writer([&] { base::printLine(line); });
  // The pipe is full and the write waits for room: a signal now ends it short.
  const bool full = testing_support::eventually(
      [&] {
        int queued = 0;
        return ::ioctl(ends.readEnd(), FIONREAD, &queued) == 0 && queued == page;
      },
      5s);
  const bool interrupted = full && testing_support::eventually(
                                       [&] {
                                         ::pthread_kill(writer.native_handle(), SIGUSR1);
                                         return interruptions.load() > 0;
                                       },
                                       5s);
  ends.readFor(10s, [&](const std::string& text) { return text.size() > line.size(); });
  // Standard output back, then the pipe read to its end, which also ends any write that waits.
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ends.readAll();
  writer.join();
  ::sigaction(SIGUSR1, &saved, nullptr);

  ASSERT_TRUE(full) << "the pipe never filled";
  ASSERT_TRUE(interrupted) << "the write was never interrupted";
  EXPECT_EQ(ends.text().size(), line.size() + 1);
  EXPECT_TRUE(ends.text() == line + "\n") << "not the line and its line break";
}

}  // namespace
