// The calls every unit makes through system_calls.h, on real descriptors
// and real signals.

#include "system_calls.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace {

void on_signal(int /*signal*/) {}

// What the thread `tid` of this process waits in, as the kernel names it.
std::string waiting_in(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string name;
  std::getline(file, name);
  return name;
}

// A read of an empty pipe, interrupted by a signal whose handler asks for no
// restart (as the batch's own would without SA_RESTART), is made again, and
// returns what is written after. The signal is sent once the reading thread
// waits in the pipe, not after a time.
TEST(SystemCalls, InterruptedReadIsMadeAgain) {
  struct sigaction action {};
  struct sigaction kept {};
  action.sa_handler = on_signal;  // no SA_RESTART: the read fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &kept), 0);
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  std::atomic<pid_t> reader_tid = 0;
  std::atomic<int> calls = 0;
  std::atomic<bool> done = false;  // the read returned, made again or not
  ssize_t got = 0;
  char byte = 0;
  std::thread reader([&] {
    reader_tid = ::gettid();
    got = scenetrim::retrying([&] {
      ++calls;
      return ::read(pipe_fds[0], &byte, 1);
    });
    done = true;
  });
  while (reader_tid == 0 || waiting_in(reader_tid).find("pipe") == std::string::npos) {
    std::this_thread::yield();
  }
  ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
  // Written once the read is made again and waits, so that the byte cannot
  // come before the signal.
  while (!done && (calls < 2 || waiting_in(reader_tid).find("pipe") == std::string::npos)) {
    std::this_thread::yield();
  }
  if (!done) {
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  }
  reader.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(calls, 2);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::sigaction(SIGUSR1, &kept, nullptr);
}

// Any other failure is the call's result at once, with its errno.
TEST(SystemCalls, OtherFailuresAreNotRetried) {
  int calls = 0;
  char byte = 0;
  const ssize_t got = scenetrim::retrying([&] {
    ++calls;
    return ::read(-1, &byte, 1);
  });
  EXPECT_EQ(got, -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(calls, 1);
}

// The processors counted are those the calling thread may run on, not the
// machine's.
TEST(SystemCalls, ProcessorsAreTheAffinitys) {
  std::thread pinned([] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(scenetrim::processors(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (CPU_ISSET(first, &all) == 0) {
      ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(scenetrim::processors(), 1U);
  });
  pinned.join();
}

}  // namespace
