// A stand-in that keeps the blocking broker calls of the monitor loop working on the
// asynchronous client, until the service runs the one event loop: the client on an
// io_context of its own, on a thread of its own.
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "alert/alert.h"

struct BlockingMQTTClient::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::promise<void> connected;
  bool connectedOnce = false;  // on the loop's thread
  std::optional<mqtt::Client> client;
  std::thread thread;

  // Runs `f` on the client's thread and returns what it returned.
  template <typename F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }
};

BlockingMQTTClient::BlockingMQTTClient(mqtt::Options options) : impl_(std::make_unique<Impl>()) {
  options.onConnected = [impl = impl_.get()] {
    if (impl->connectedOnce) return;
    impl->connectedOnce = true;
    impl->connected.set_value();
  };
  impl_->client.emplace(impl_->io.get_executor(), std::move(options));
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

BlockingMQTTClient::~BlockingMQTTClient() {
  impl_->onLoop([impl = impl_.get()] { impl->client.reset(); });
  impl_->io.stop();
  impl_->thread.join();
}

std::error_code BlockingMQTTClient::connect(const std::function<void()>& whileWaiting) {
  const std::error_code error =
      impl_->onLoop([impl = impl_.get()] { return impl->client->start(); });
  if (error) return error;
  auto done = impl_->connected.get_future();
  while (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    if (whileWaiting) whileWaiting();
  }
  return {};
}

std::error_code BlockingMQTTClient::publish(std::string_view topic,
                                            std::span<const std::uint8_t> payload, bool retain) {
  auto outcome = std::make_shared<std::promise<std::error_code>>();
  auto future = outcome->get_future();
  impl_->onLoop([&] {
    impl_->client->publish(topic, payload, retain,
                           [outcome](std::error_code ec) { outcome->set_value(ec); });
    return 0;
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return mqtt::errc::not_connected;
  }
}

mqtt::Status BlockingMQTTClient::status() const {
  return impl_->onLoop([impl = impl_.get()] { return impl->client->status(); });
}

std::uint64_t BlockingMQTTClient::connections() const {
  return impl_->onLoop([impl = impl_.get()] { return impl->client->connections(); });
}
