#include "session_end.h"

#include <cstdlib>

#include <fmt/format.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include "platform/detached_thread.h"

namespace sim {
namespace {

// After an end from outside, how long the console thread has to finish its line.
constexpr auto quit_grace = std::chrono::seconds(2);

SessionEnd* armed = nullptr;

#if defined(_WIN32)
// Ctrl-C and Ctrl-Break as SIGINT, the console closing or the system
// shutting down as SIGTERM.
BOOL WINAPI on_console_event(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  armed->signalled(interrupt ? SessionEnd::sigint : SessionEnd::sigterm);
  // Past a close event's return the system ends the process: the session
  // ends it first.
  if (!interrupt) Sleep(INFINITE);
  return TRUE;
}

void take_stop_signals() { SetConsoleCtrlHandler(&on_console_event, TRUE); }
#else
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void wait_for_signals(void*) noexcept {
  const sigset_t set = stop_signals();
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) armed->signalled(signal);
  }
}

// The signals go to a thread that waits for them, not to a handler, which
// could not take a lock.
void take_stop_signals() {
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!platform::start_detached_thread(&wait_for_signals, nullptr)) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
#endif

}  // namespace

SessionEnd& SessionEnd::arm(std::optional<std::uint64_t> seconds) { return *new SessionEnd(seconds); }

SessionEnd::SessionEnd(std::optional<std::uint64_t> seconds) : seconds_(seconds) {
  armed = this;
  // Before the first thread of its own, which then leaves the signals too.
  take_stop_signals();
  thread_ = std::thread([this] { run(); });
}

void SessionEnd::watch(Server& server) {
  {
    std::lock_guard lock(mutex_);
    server_ = &server;
  }
  changed_.notify_all();
}

void SessionEnd::signalled(int signal) { request(Cause::Signal, signal); }

void SessionEnd::output_lost() { request(Cause::OutputLost, sigpipe); }

void SessionEnd::request(Cause cause, int signal) {
  {
    std::lock_guard lock(mutex_);
    if (cause == Cause::Signal && cause_ == Cause::Signal) std::_Exit(signal_exit_base + signal);
    if (cause_ != Cause::None) return;
    cause_ = cause;
    signal_ = signal;
  }
  changed_.notify_all();
}

// Waits for the deadline or an end from outside, asks the server to quit,
// and ends the process if the server has not stopped within the grace.
void SessionEnd::run() {
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return over_ || cause_ != Cause::None; };
  if (!seconds_) {
    changed_.wait(lock, ended);
  } else if (!changed_.wait_for(lock, std::chrono::seconds(*seconds_), ended)) {
    cause_ = Cause::Deadline;
  }
  changed_.wait(lock, [this] { return over_ || server_ != nullptr; });
  if (over_) return;
  Server& server = *server_;
  lock.unlock();
  server.request_quit();
  server.terminal().hurry(short_drain);
  lock.lock();
  if (changed_.wait_for(lock, quit_grace, [this] { return over_; })) return;
  const std::string cause = cause_text();
  const int status = cause_ == Cause::Deadline ? exit_still_busy : exit_status();
  lock.unlock();
  const auto busy = server.busy_with();
  server.terminal().last_note(fmt::format(
      "stopped {}: {}", cause, busy ? *busy + " has not returned" : std::string("the server has not stopped")));
  server.terminal().flush(short_drain);
  std::_Exit(status);
}

int SessionEnd::finish() {
  {
    std::lock_guard lock(mutex_);
    over_ = true;
  }
  changed_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  if (server_ && (cause_ == Cause::Deadline || cause_ == Cause::Signal)) {
    server_->terminal().last_note(fmt::format("stopped {}", cause_text()));
  }
  return exit_status();
}

std::string SessionEnd::cause_text() const {
  switch (cause_) {
    case Cause::Deadline: return fmt::format("after {} s", *seconds_);
    case Cause::Signal: return signal_ == sigint ? "by SIGINT" : "by SIGTERM";
    case Cause::OutputLost: return "as standard output has no reader";
    case Cause::None: break;
  }
  return {};
}

int SessionEnd::exit_status() const {
  switch (cause_) {
    case Cause::Signal:
    case Cause::OutputLost: return signal_exit_base + signal_;
    case Cause::Deadline:
    case Cause::None: break;
  }
  return 0;
}

}  // namespace sim
