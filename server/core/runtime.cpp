#include "core/runtime.h"

#include "platform/log.h"

namespace vantro {

Runtime::Runtime(unsigned ioThreads, unsigned workThreads, unsigned coverThreads)
    : io(), work(workThreads), covers(coverThreads), ioThreads_(ioThreads ? ioThreads : std::max(2u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  if (!threads_.empty()) return;
  guard_.emplace(io.get_executor());
  for (unsigned i = 0; i < ioThreads_; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not end the program: every client and
      // source shares these threads. The text stays out of the log, since it
      // may quote what a client sent.
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          logLine("I/O thread: a handler failed; carrying on");
        }
      }
    });
  }
}

void Runtime::stop() {
  guard_.reset();
  io.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  work.stop();
  covers.stop();
  work.join();
  covers.join();
}

}  // namespace vantro
