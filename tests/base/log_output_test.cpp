#include "base/log_output.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/output_ends.h"
#include "support/process.h"
#include "support/run_loop.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using testing_support::OutputEnds;
using testing_support::runUntil;

// The two kinds of output the writer tells apart, each at its smallest: a pipe of one page,
// and a stream socket with small buffers, as the journal's is.
struct Output {
  const char* name;
  bool socket;
};

void PrintTo(const Output& o, std::ostream* out) {
  *out << o.name;
}

// Every line of `text`; it must end with a whole one.
std::vector<std::string> wholeLines(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the output ends inside a line";
  return testing_support::lines(text);
}

// "line 17 xxx...": 100 bytes with its line break, its number first.
std::string numbered(int n) {
  std::string line = "line " + std::to_string(n) + " ";
  line.resize(99, 'x');
  return line;
}

class LogOutputTest : public ::testing::TestWithParam<Output> {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  boost::asio::io_context io;
  OutputEnds ends{GetParam().socket ? OutputEnds::Kind::socket : OutputEnds::Kind::pipe};
};

// Nobody reads while far more than the bound is printed; printing never waits. Then the
// reader comes: the lines that waited come whole and in order, the drop line gives the count
// of the others, and lines printed after it follow it.
TEST_P(LogOutputTest, LinesPastTheBoundAreDroppedAndCountedInOneLine) {
  auto log = std::make_unique<base::LogOutput>(io.get_executor(), ends.writeEnd(), false);
  constexpr int kFlood = 2000;  // 200 KB
  for (int n = 0; n < kFlood; ++n) log->print(numbered(n));
  EXPECT_LE(log->waitingBytes(), base::kLogWaitingBound);
  EXPECT_GT(log->waitingBytes(), base::kLogWaitingBound - 200);

  std::thread reader([&] { ends.readAll(); });
  EXPECT_TRUE(runUntil(
      io, [&] { return log->waitingBytes() == 0; }, 5s));
  log->print("after the drop line");
  log.reset();
  ends.closeWrite();
  reader.join();

  const std::vector<std::string> lines = wholeLines(ends.text());
  ASSERT_GE(lines.size(), 3u);
  int kept = 0;
  while (kept < static_cast<int>(lines.size()) && lines[kept] == numbered(kept)) ++kept;
  // What the output took before it was full, and what waited.
  EXPECT_GT(kept * 100, static_cast<int>(base::kLogWaitingBound));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kept) + 2) << lines[kept];
  EXPECT_EQ(lines[kept], "Dropped " + std::to_string(kFlood - kept) +
                             " log lines: standard output was not being read");
  EXPECT_EQ(lines[kept + 1], "after the drop line");
}

// A line longer than the output takes at once goes out in parts as the reader makes room (a
// page at a time into the pipe, what the buffers hold into the socket): whole, once, and
// between the lines printed before and after it.
TEST_P(LogOutputTest, ALineTheOutputTakesOnlyInPartComesOutWholeAndOnce) {
  std::string longLine = "long ";
  longLine.resize(3 * 4096 + 123, 'y');  // three pipe pages and more, past the socket's buffers
  {
    base::LogOutput log(io.get_executor(), ends.writeEnd(), false);
    log.print(numbered(1));
    log.print(longLine);
    log.print("after");
    ASSERT_GT(log.waitingBytes(), 0u) << "the output took it all at once";
    std::thread reader([&] { ends.readAll(); });
    EXPECT_TRUE(runUntil(
        io, [&] { return log.waitingBytes() == 0; }, 5s));
    ends.closeWrite();
    reader.join();
  }
  EXPECT_EQ(ends.text(), numbered(1) + "\n" + longLine + "\nafter\n");
}

// A reader that is gone costs the lines printed since, and nothing else: no signal ends the
// process, nothing waits, and a line printed later is dropped at once as well.
TEST_P(LogOutputTest, AReaderThatIsGoneCostsOnlyItsLines) {
  base::LogOutput log(io.get_executor(), ends.writeEnd(), false);
  log.print("read");
  char first[16];
  EXPECT_EQ(::read(ends.readEnd(), first, sizeof first), 5);
  ends.closeRead();
  for (int n = 0; n < 1000; ++n) log.print(numbered(n));
  EXPECT_EQ(log.waitingBytes(), 0u);
  io.run_for(50ms);
  log.print("still here");
  EXPECT_EQ(log.waitingBytes(), 0u);
}

// For the journal, every line of a print starts with its level, inner lines too, so that
// none of them is filed at the journal's default level.
TEST_P(LogOutputTest, UnderTheJournalEveryLineCarriesItsLevel) {
  std::thread reader([&] { ends.readAll(); });
  {
    base::LogOutput log(io.get_executor(), ends.writeEnd(), true);
    log.print("Sending alert: x", base::Level::err);
    log.print("Received unimplemented OSC Message.\n/a ,", base::Level::warning);
    log.print("Connected again", base::Level::notice);
    log.print("Not alerting");
  }
  ends.closeWrite();
  reader.join();
  EXPECT_EQ(ends.text(),
            "<3>Sending alert: x\n<4>Received unimplemented OSC Message.\n<4>/a ,\n"
            "<5>Connected again\n<6>Not alerting\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, LogOutputTest,
                         ::testing::Values(Output{"Pipe", false}, Output{"Socket", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file on a disk that fills up, as a file size limit makes it, in the middle of a line or
// between two: a cut line is finished once there is room again, and every line lost
// meanwhile is counted once in the drop line, which says why, however often the drop line
// itself could not be written.
TEST(LogOnAFullDisk, ACutLineIsFinishedAndEveryLostLineIsCounted) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct Case {
    rlim_t room;
    int whole;  // lines in the file before the drop line
  };
  for (const Case c : {Case{10 * 100 + 50, 11}, Case{10 * 100, 10}}) {
    SCOPED_TRACE(c.room);
    testing_support::TempDir dir;
    const std::string path = dir.file("log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    boost::asio::io_context io;
    {
      base::LogOutput log(io.get_executor(), fd, false);
      rlimit full = before;
      full.rlim_cur = c.room;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
      for (int n = 0; n < 30; ++n) log.print(numbered(n));
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
      log.print("after");
    }
    ::close(fd);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string expected;
    for (int n = 0; n < c.whole; ++n) expected += numbered(n) + "\n";
    expected += "Dropped " + std::to_string(30 - c.whole) +
                " log lines: writing to standard output failed (" +
                std::string(std::strerror(EFBIG)) + ")\nafter\n";
    EXPECT_EQ(text, expected);
  }
}

TEST(JournalStream, OnlyTheDeviceAndInodeOfTheOutputItselfCount) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    const char* value;  // nullptr: unset
    std::string text;
    bool journal;
  };
  const Case cases[] = {
      {"", dev + ":" + ino, true},
      {nullptr, "", false},
      {"", "", false},
      {"", dev + ":" + std::to_string(st.st_ino + 1), false},  // another file
      {"", std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"", dev + ":" + ino + "x", false},
      {"", dev + ino, false},
      {"", ":" + ino, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::isJournalStream(fds[1], c.value ? c.text.c_str() : nullptr), c.journal)
        << c.text;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
