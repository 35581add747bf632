/*
 * Accepts HTTP requests on a loopback port, records each complete one and sends back the
 * configured answer. One thread runs Serve, which passes each connection to Handle and closes it
 * before taking the next, so requests are handled one at a time. The test's thread shares only the
 * recorded requests and the answer with it, both under `mutex_`, and the stop flag, which is
 * atomic.
 */
#include "loopback_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace reporting_tests {

// The port stays 0 for bind, so the system picks a free one, and getsockname then tells which. The
// thread starts last, when the listener is ready.
LoopbackReceiver::LoopbackReceiver() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback receiver cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The listener is closed only after the join, as Serve polls it until then.
LoopbackReceiver::~LoopbackReceiver() {
  stopping_.store(true);
  thread_.join();
  close(listener_);
}

void LoopbackReceiver::Serve() {
  while (!stopping_.load()) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice `stopping_` while no sender connects.
    if (poll(&waiting, 1, 50) <= 0) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Handle(connection);
    close(connection);
  }
}

// A connection that ends, or stays silent for 5 seconds, before its request is complete is dropped
// without being recorded or answered.
void LoopbackReceiver::Handle(int connection) {
  std::string data;
  char buffer[65536];
  auto read_more = [&] {
    pollfd waiting{connection, POLLIN, 0};
    if (poll(&waiting, 1, 5000) <= 0) return false;
    const ssize_t got = read(connection, buffer, sizeof buffer);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  ReceivedRequest request;
  const std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  request.method = request_line.substr(0, request_line.find(' '));
  const std::size_t path_start = request_line.find(' ') + 1;
  request.path = request_line.substr(path_start, request_line.find(' ', path_start) - path_start);
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    // `line_end` stands on the break before this header, hence the 2 characters skipped. The last
    // header has no break after it and takes the rest of the head.
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    line_end = next;
  }
  // A sender that asked for this interim answer may hold its body back until it arrives.
  if (request.headers.count("expect")) {
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    if (write(connection, go_on.data(), go_on.size()) < 0) return;
  }
  const std::size_t length = std::stoul(request.headers.count("content-length") ? request.headers["content-length"] : "0");
  // Reading the head may have brought part of the body along: with `header_end` 100 and 120 bytes
  // read, 16 body bytes are already here.
  while (data.size() - header_end - 4 < length) {
    if (!read_more()) return;
  }
  request.body = data.substr(header_end + 4, length);
  {
    // Kept before the answer, so that a sender that saw its answer finds it here.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    arrived_.notify_all();
  }
  CannedAnswer answer;
  {
    std::lock_guard lock(mutex_);
    answer = answer_;
  }
  std::string reply = "HTTP/1.1 " + answer.status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
  for (const std::string& line : answer.headers) reply += line + "\r\n";
  reply += "\r\n";
  const std::size_t head_size = reply.size();
  reply += answer.body;
  // The head goes whole; the body in the pieces asked for. A peer that gave up
  // ends the sending (no signal for a closed connection).
  std::size_t offset = 0;
  // With the body "{}" and `piece` 1 there are normally three sends, the head, "{" and "}", with a
  // pause after the first two. With `piece` 0 all that is left is offered at once.
  while (offset < reply.size() && !stopping_.load()) {
    std::size_t step = reply.size() - offset;
    if (answer.piece > 0) step = offset == 0 ? head_size : std::min(answer.piece, step);
    const ssize_t sent = send(connection, reply.data() + offset, step, MSG_NOSIGNAL);
    if (sent <= 0) return;
    offset += static_cast<std::size_t>(sent);
    if (answer.piece > 0 && offset < reply.size()) std::this_thread::sleep_for(answer.pause);
  }
}

void LoopbackReceiver::Answer(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<ReceivedRequest> LoopbackReceiver::WaitFor(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Requests that came before the call count too. When the time runs out the result may hold fewer
  // than `count`.
  arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

std::vector<ReceivedRequest> LoopbackReceiver::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace reporting_tests
