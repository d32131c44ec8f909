// The simulated console, end to end over loopback, and the poll and handler against it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/lines.h"
#include "console/reply.h"
#include "osc/osc.h"
#include "service/poll.h"
#include "support/process.h"
#include "support/udp_socket.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackLease;
using testing_support::Process;
using testing_support::UdpSocket;

// Runs the wingsim binary as a child process on a leased loopback address and talks to it over
// real UDP. A test calls start first, as the other helpers need the running process or its
// address. Requests leave from one socket and, through the port prefix, are answered to a second,
// which shows that the prefix and not the sender's port decides. Commands go in through the
// child's standard input. The last test puts the service's own poll and reply handler in place of
// the hand-made requests.
class Wingsim : public ::testing::Test {
 protected:
  // The listening line is printed after the bind, so a request sent once it has been seen is not
  // lost. A failed ASSERT here leaves only this helper, not the test that called it.
  void start(std::vector<std::string> options) {
    std::vector<std::string> argv = {WINGSIM_BIN, "-listen", lease_.address()};
    argv.insert(argv.end(), options.begin(), options.end());
    sim_ = std::make_unique<Process>(argv, Process::Options{.pipeStdin = true});
    ASSERT_TRUE(sim_->waitForOutText("wingsim listening on " + lease_.address() + ":2223\n", 5s))
        << sim_->out() << sim_->err();
  }

  // Sends `request` from the asking socket and returns the answer that reaches `replies`.
  std::optional<osc::Message> ask(const std::string& request, UdpSocket& replies,
                                  std::chrono::milliseconds timeout = 2s) {
    asking_.sendTo(lease_.address(), 2223, osc::encodeMessage({request, {}}));
    auto datagram = replies.receive(timeout);
    if (!datagram) return std::nullopt;
    // The answer must come from the very address and port that were asked, not from another socket
    // of the simulator.
    EXPECT_EQ(datagram->from.address().to_string(), lease_.address());
    EXPECT_EQ(datagram->from.port(), 2223);
    auto decoded = osc::decodePacket(datagram->bytes);
    auto* packet = std::get_if<osc::Packet>(&decoded);
    if (packet == nullptr || !std::holds_alternative<osc::Message>(*packet)) {
      ADD_FAILURE() << "answer is no OSC message";
      return std::nullopt;
    }
    return std::get<osc::Message>(*packet);
  }

  // Argument `index` of the answer to `request`; nullopt when no answer, or no such argument.
  std::optional<osc::Argument> askArgument(const std::string& request, std::size_t index) {
    // Listens on the replies socket only, so the request has to carry the prefix; without it the
    // answer would go to the asking socket and this would time out.
    const auto answer = ask(request, replies_);
    if (!answer || index >= answer->arguments.size()) return std::nullopt;
    return answer->arguments[index];
  }

  // With the replies socket on port 40000, "/cards/wlive/1/$stat/state" becomes
  // "/%40000/cards/wlive/1/$stat/state".
  std::string prefixed(const std::string& status) {
    return "/%" + std::to_string(replies_.port()) + status;
  }

  // Writes one command and waits for its confirmation line.
  void command(const std::string& line, const std::string& confirmation) {
    // The confirmation is printed after the change is made, so a request sent after this returns
    // sees the new value.
    sim_->writeStdin(line + "\n");
    ASSERT_TRUE(sim_->waitForOutText(confirmation + "\n", 5s)) << sim_->out() << sim_->err();
  }

  LoopbackLease lease_;
  // Port 0 lets the system pick a free port, so the two sockets always differ.
  UdpSocket asking_{"127.0.0.1", 0};
  UdpSocket replies_{"127.0.0.1", 0};
  std::unique_ptr<Process> sim_;
};

TEST_F(Wingsim, AnswersEachValueToThePrefixPort) {
  // The last option uses the "=" form, the others the next argument, so both ways of giving a
  // value are covered.
  start({"-slot1", "REC", "-slot2", "STOP", "-free1", "600000", "-free2=2.5"});
  struct Expected {
    std::string status;
    std::string types;
  };
  for (const auto& [status, types] : std::vector<Expected>{
           {"/cards/wlive/1/$stat/state", ",s"},
           {"/cards/wlive/1/$stat/sdfree", ",sif"},
           {"/cards/wlive/2/$stat/etime", ",si"},
           {"/cards/wlive/2/$stat/tracks", ",i"},
       }) {
    const auto answer = ask(prefixed(status), replies_);
    ASSERT_TRUE(answer) << status;
    // The answer's address is the request's without its port prefix.
    EXPECT_EQ(answer->address, status);
    EXPECT_EQ(osc::typeTags(*answer), types) << status;
  }
  EXPECT_EQ(askArgument(prefixed("/cards/wlive/1/$stat/state"), 0),
            osc::Argument{std::string("REC")});
  EXPECT_EQ(askArgument(prefixed("/cards/wlive/1/$stat/sdfree"), 2), osc::Argument{600000.0f});
  // 600000 and 2.5 are exact as 32-bit floats, so comparing them with == is sound.
  EXPECT_EQ(askArgument(prefixed("/cards/wlive/2/$stat/sdfree"), 2), osc::Argument{2.5f});

  // Without the prefix the answer goes back to the asking port.
  const auto own = ask("/cards/wlive/2/$stat/state", asking_);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (osc::Message{"/cards/wlive/2/$stat/state", {std::string("STOP")}}));
  // Nothing it does not know, and no slot 3.
  EXPECT_FALSE(ask(prefixed("/cards/wlive/3/$stat/state"), replies_, 200ms));
  // Silence can only be shown by waiting, so these two use a short timeout in place of the usual
  // two seconds.
  EXPECT_FALSE(ask(prefixed("/cards/wlive/1/$stat/name"), replies_, 200ms));
}

TEST_F(Wingsim, StandardInputCommandsApplyAtOnce) {
  start({});
  EXPECT_EQ(askArgument(prefixed("/cards/wlive/2/$stat/state"), 0),
            osc::Argument{std::string("REC")});

  command("slot2 STOP", "slot2 state STOP");
  EXPECT_EQ(askArgument(prefixed("/cards/wlive/2/$stat/state"), 0),
            osc::Argument{std::string("STOP")});
  command("free1 300000", "slot1 free 300000 ms");
  EXPECT_EQ(askArgument(prefixed("/cards/wlive/1/$stat/sdfree"), 2), osc::Argument{300000.0f});

  command("silent on", "silent on");
  EXPECT_FALSE(ask(prefixed("/cards/wlive/1/$stat/state"), replies_, 300ms));
  command("silent off", "silent off");
  EXPECT_TRUE(ask(prefixed("/cards/wlive/1/$stat/state"), replies_));

  sim_->writeStdin("slot3 REC\n");
  EXPECT_TRUE(sim_->waitForOut(
      [&](const std::string&) {
        // The refusal goes to standard error, so the predicate ignores the output it is handed and
        // looks there.
        return sim_->err().find("unknown command: slot3 REC") != std::string::npos;
      },
      5s));
  sim_->writeStdin("quit\n");
  EXPECT_EQ(sim_->waitExit(5s), 0);
}

TEST_F(Wingsim, PollAndHandlerKeepTheTableCurrent) {
  start({"-slot1", "REC", "-slot2", "PAUSE", "-free1", "600000", "-free2", "2.7"});
  boost::asio::io_context io;
  std::string printed;
  const base::LineSink print = [&](std::string_view line) { printed += std::string(line) + "\n"; };
  service::Poll poll(io.get_executor(), lease_.address(), replies_.port(), base::steadyClock(),
                     print);
  console::Status table;
  console::InputLines lines(base::steadyClock(), print);
  // One poll asks for four values of each of the two slots, hence the eight answers counted below.
  poll.send(table);

  int answers = 0;
  // Waits up to two seconds for each expected answer, then 100 ms more, so that a ninth would be
  // received and fail the count.
  while (auto datagram = replies_.receive(answers < 8 ? 2000ms : 100ms)) {
    ++answers;
    EXPECT_TRUE(poll.isConsole(datagram->from));
    auto decoded = osc::decodePacket(datagram->bytes);
    ASSERT_TRUE(std::holds_alternative<osc::Packet>(decoded));
    console::handleReply(table, std::get<osc::Message>(std::get<osc::Packet>(decoded)), lines);
  }
  EXPECT_EQ(printed, "");  // etime and tracks are recognised, and say nothing
  EXPECT_EQ(answers, 8);
  EXPECT_EQ(table.slots[0].state, console::SlotState::rec);
  EXPECT_EQ(table.slots[0].remaining, 10min);
  EXPECT_EQ(table.slots[1].state, console::SlotState::pause);
  // The 2.7 ms sent as a float lose their fraction when the handler stores them as whole
  // milliseconds.
  EXPECT_EQ(table.slots[1].remaining, 2ms);
}

}  // namespace
