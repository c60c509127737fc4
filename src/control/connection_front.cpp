#include "control/connection_front.h"

#include <asio.hpp>

#include <list>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/listen_socket.h"

namespace velorift {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;

std::string plainAnswer(int status, const char* reason) {
  std::string body = std::string(reason) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

class ConnectionFront::Impl {
 public:
  Impl(ServeRequest serve, FrontSettings s)
      : serve_(std::move(serve)), s_(s), acceptor_(io_), sweep_(io_), retry_(io_),
        lockedLane_(1), requestLane_(static_cast<std::size_t>(s.requestThreads)),
        readBuf_(s.limits.maxHead + s.limits.maxBody) {}

  // Handlers hold `this`: the event thread and the request threads end
  // before anything they use is destroyed.
  ~Impl() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    requestLane_.stop();
    lockedLane_.stop();
    requestLane_.join();
    lockedLane_.join();
  }

  std::pair<int, Error> listen(int port) {
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    asio::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) {
      platform::prepareListenSocket(static_cast<std::intptr_t>(acceptor_.native_handle()));
      acceptor_.bind(ep, ec);
    }
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      asio::error_code ignored;
      acceptor_.close(ignored);
      return {0, Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message())};
    }
    return {acceptor_.local_endpoint(ec).port(), std::nullopt};
  }

  void start() {
    accept();
    armSweep();
    thread_ = std::thread([self = this] { self->io_.run(); });
  }

 private:
  enum class Phase { Waiting, Serving, Answering, Lingering, Closed };

  struct Conn {
    explicit Conn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    asio::ip::tcp::socket sock;
    Phase phase = Phase::Waiting;
    std::string in;   // received, not yet served
    std::string out;  // the answer being written
    Clock::time_point deadline;
    bool requestStarted = false;
    bool continueSent = false;
    bool peerEnded = false;
    bool closeAfter = false;
    bool readWaitPending = false;
    std::size_t lingered = 0;
    std::list<std::shared_ptr<Conn>>::iterator queuePos;
    bool queued = false;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  void accept() {
    acceptor_.async_accept([self = this](const asio::error_code& ec, asio::ip::tcp::socket sock) {
      self->onAccepted(ec, std::move(sock));
    });
  }

  void onAccepted(const asio::error_code& ec, asio::ip::tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory for a moment: try again shortly rather
      // than spin.
      retry_.expires_after(std::chrono::milliseconds(10));
      retry_.async_wait([self = this](const asio::error_code& e) {
        if (!e) self->accept();
      });
      return;
    }
    admit(std::move(sock));
    accept();
  }

  void admit(asio::ip::tcp::socket sock) {
    if (all_.size() >= s_.maxConnections) {
      if (waiting_.empty()) {
        // Every held connection is being served: the newcomer waits for none.
        asio::error_code ignored;
        sock.close(ignored);
        return;
      }
      ConnPtr oldest = waiting_.front();
      close(oldest);
    }
    asio::error_code ignored;
    sock.non_blocking(true, ignored);
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    all_.insert(c);
    await(c, s_.idleTimeout);
    waitReadable(c);
  }

  // Held without a thread until bytes arrive or the deadline passes; the
  // oldest such connection is the first to go when the cap is reached.
  void await(const ConnPtr& c, std::chrono::milliseconds limit) {
    if (c->phase != Phase::Lingering) c->phase = Phase::Waiting;
    c->deadline = Clock::now() + limit;
    if (!c->queued) {
      c->queuePos = waiting_.insert(waiting_.end(), c);
      c->queued = true;
    }
  }

  void unqueue(const ConnPtr& c) {
    if (!c->queued) return;
    waiting_.erase(c->queuePos);
    c->queued = false;
  }

  void waitReadable(const ConnPtr& c) {
    if (c->readWaitPending) return;  // the pending one reports it
    c->readWaitPending = true;
    c->sock.async_wait(asio::ip::tcp::socket::wait_read, [self = this, c](const asio::error_code& ec) {
      c->readWaitPending = false;
      // A wait armed while waiting for a request can fire after the front
      // has answered by itself (408): those bytes are not a request.
      if (ec || (c->phase != Phase::Waiting && c->phase != Phase::Lingering)) return;
      self->onReadable(c);
    });
  }

  void onReadable(const ConnPtr& c) {
    // Read into one shared buffer and keep only what a request may hold; the
    // rest stays in the socket until this request has been answered.
    // What a closing exchange still sends is dropped, a few reads per turn
    // so a client that never stops cannot keep this thread, and only up to
    // kMaxLingerBytes in all.
    const std::size_t cap = s_.limits.maxHead + s_.limits.maxBody;
    int lingerReads = 4;
    while (c->phase == Phase::Lingering ? lingerReads-- > 0 : c->in.size() < cap) {
      std::size_t room = c->phase == Phase::Lingering ? readBuf_.size() : cap - c->in.size();
      asio::error_code ec;
      std::size_t n = c->sock.read_some(asio::buffer(readBuf_.data(), room), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        c->peerEnded = true;
        break;
      }
      if (c->phase == Phase::Lingering) {
        c->lingered += n;
      } else {
        c->in.append(readBuf_.data(), n);
      }
    }
    if (c->phase == Phase::Lingering) {
      if (c->peerEnded || c->lingered > kMaxLingerBytes) return close(c);
      return waitReadable(c);
    }
    frame(c);
  }

  void frame(const ConnPtr& c) {
    if (!c->in.empty() && !c->requestStarted) {
      c->requestStarted = true;
      c->deadline = Clock::now() + s_.requestTimeout;
    }
    RequestFrame f = frameRequest(c->in, s_.limits);
    switch (f.kind) {
      case RequestFrame::Kind::NeedMore:
        if (c->peerEnded) return close(c);
        if (f.expectsContinue && !c->continueSent) {
          c->continueSent = true;
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::error_code ignored;  // a few bytes into an empty socket buffer
          c->sock.write_some(asio::buffer(kContinue, sizeof kContinue - 1), ignored);
        }
        return waitReadable(c);
      case RequestFrame::Kind::Complete:
        return dispatch(c, f);
      case RequestFrame::Kind::BodyTooLarge:
        return refuse(c, 413, "Payload Too Large");
      case RequestFrame::Kind::HeadTooLarge:
        return refuse(c, 431, "Request Header Fields Too Large");
      case RequestFrame::Kind::Malformed:
        return refuse(c, 400, "Bad Request");
      case RequestFrame::Kind::LengthRequired:
        return refuse(c, 411, "Length Required");
    }
  }

  void refuse(const ConnPtr& c, int status, const char* reason) {
    unqueue(c);
    c->in.clear();
    answer(c, plainAnswer(status, reason), true);
  }

  void dispatch(const ConnPtr& c, const RequestFrame& f) {
    unqueue(c);
    c->phase = Phase::Serving;
    std::string request = c->in.substr(0, f.length);
    c->in.erase(0, f.length);
    c->requestStarted = false;
    c->continueSent = false;
    auto job = [self = this, c, request = std::move(request)] {
      bool close = false;
      std::string out;
      try {
        out = self->serve_(request, close);
      } catch (...) {
        out.clear();
      }
      asio::post(self->io_, [self, c, out = std::move(out), close]() mutable {
        if (out.empty()) return self->close(c);
        self->answer(c, std::move(out), close);
      });
    };
    if (f.takesServiceLock) {
      asio::post(lockedLane_, std::move(job));
    } else {
      asio::post(requestLane_, std::move(job));
    }
  }

  void answer(const ConnPtr& c, std::string out, bool close) {
    if (c->phase == Phase::Closed) return;
    c->phase = Phase::Answering;
    c->out = std::move(out);
    c->closeAfter = close || c->peerEnded;
    c->deadline = Clock::now() + s_.writeTimeout;
    asio::async_write(c->sock, asio::buffer(c->out),
                      [self = this, c](const asio::error_code& ec, std::size_t) {
                        if (c->phase == Phase::Closed) return;
                        if (ec) return self->close(c);
                        self->onAnswered(c);
                      });
  }

  void onAnswered(const ConnPtr& c) {
    std::string().swap(c->out);
    if (c->closeAfter) return linger(c);
    await(c, s_.idleTimeout);
    if (!c->in.empty()) return frame(c);  // a pipelined request is already here
    waitReadable(c);
  }

  // Ends our side with FIN and reads (and drops) what the client still
  // sends, so a refused body in flight does not turn the close into a reset
  // that would destroy the answer before the client reads it.
  void linger(const ConnPtr& c) {
    asio::error_code ignored;
    c->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    c->in.clear();
    c->phase = Phase::Lingering;
    await(c, s_.lingerTimeout);
    if (c->peerEnded) return close(c);
    waitReadable(c);
  }

  void close(const ConnPtr& c) {
    if (c->phase == Phase::Closed) return;
    c->phase = Phase::Closed;
    unqueue(c);
    asio::error_code ignored;
    c->sock.close(ignored);
    all_.erase(c);
  }

  void armSweep() {
    sweep_.expires_after(kSweepInterval);
    sweep_.async_wait([self = this](const asio::error_code& ec) {
      if (ec) return;
      self->sweepExpired();
      self->armSweep();
    });
  }

  void sweepExpired() {
    auto now = Clock::now();
    std::vector<ConnPtr> expired;
    for (const auto& c : all_) {
      if (c->phase != Phase::Serving && c->deadline <= now) expired.push_back(c);
    }
    for (const auto& c : expired) {
      // A request begun and never finished (a Content-Length never
      // delivered) is told so; an idle connection just ends.
      if (c->phase == Phase::Waiting && c->requestStarted) {
        unqueue(c);
        c->in.clear();
        answer(c, plainAnswer(408, "Request Timeout"), true);
      } else {
        close(c);
      }
    }
  }

  ServeRequest serve_;
  FrontSettings s_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer sweep_;
  asio::steady_timer retry_;
  asio::thread_pool lockedLane_;
  asio::thread_pool requestLane_;
  std::vector<char> readBuf_;
  std::unordered_set<ConnPtr> all_;
  std::list<ConnPtr> waiting_;  // oldest first
  std::thread thread_;
};

ConnectionFront::ConnectionFront(ServeRequest serve, FrontSettings settings)
    : impl_(std::make_unique<Impl>(std::move(serve), settings)) {}

ConnectionFront::~ConnectionFront() = default;

std::pair<int, Error> ConnectionFront::listen(int port) { return impl_->listen(port); }

void ConnectionFront::start() { impl_->start(); }


}  // namespace velorift
