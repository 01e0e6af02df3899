#pragma once
// The two executors of the program. Every network flow and timer runs on
// `io` (a small fixed pool of threads); blocking work (libcurl requests,
// picture decoding) runs on `work`, never on the I/O threads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace vantro {

class Runtime {
 public:
  explicit Runtime(unsigned ioThreads = 0, unsigned workThreads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context io;
  boost::asio::thread_pool work;  // blocking work: outgoing requests (a slow peer holds a thread for seconds), decoding

  // Starts the I/O threads (idempotent). They run until stop().
  void start();
  void stop();

 private:
  unsigned ioThreads_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
};

}  // namespace vantro
