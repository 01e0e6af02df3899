#pragma once
// The executors of the program. Every network flow and timer runs on `io`
// (a small fixed pool of threads); blocking work runs on `work` (source
// polls) or `covers` (cover downloads and decoding), never on the I/O
// threads. Covers have a pool of their own because a slow cover server holds
// a thread for up to 8 s: sharing one pool, a few such covers would hold the
// Plex poll back by as long.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace vantro {

class Runtime {
 public:
  explicit Runtime(unsigned ioThreads = 0, unsigned workThreads = 2, unsigned coverThreads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context io;
  boost::asio::thread_pool work;    // source polls (one Plex poll at a time; a slow server holds it for seconds)
  boost::asio::thread_pool covers;  // cover downloads and decoding; the artwork store bounds its own use

  // Starts the I/O threads (idempotent). They run until stop().
  void start();
  void stop();

 private:
  unsigned ioThreads_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
};

}  // namespace vantro
