#pragma once
// For the cases where a fifo stands in a file's place: a blocking open would wait for
// a writer for good, and the test would hang instead of failing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace vt::test {

// Runs fn; should the fifo hold it past `patience`, a writer opens the fifo so that
// the test ends and fails instead of hanging.
template <class Fn>
auto unless_held_by(const std::filesystem::path& fifo, Fn fn, std::chrono::seconds patience = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(patience) == std::future_status::timeout) {
    ADD_FAILURE() << "held by the fifo " << fifo;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return done.get();
}

}  // namespace vt::test
