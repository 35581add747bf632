// An HTTP receiver on the loopback interface: keeps the path, the headers and
// the body of every request and answers 200, or the answer it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reporting_tests {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The answer to every request: status line, extra header lines and a body,
// sent in pieces of `piece` bytes with `pause` between them when `piece` > 0.
struct CannedAnswer {
  std::string status_line = "200 OK";
  std::vector<std::string> headers;
  std::string body = "{}";
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
};

class LoopbackReceiver {
 public:
  LoopbackReceiver();
  ~LoopbackReceiver();
  std::uint16_t Port() const { return port_; }
  // Waits until at least `count` requests arrived or the time ran out.
  std::vector<ReceivedRequest> WaitFor(std::size_t count, std::chrono::milliseconds limit);
  std::vector<ReceivedRequest> Requests();
  void Answer(CannedAnswer answer);

 private:
  void Serve();
  void Handle(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  CannedAnswer answer_;
  std::thread thread_;
};

}  // namespace reporting_tests
