// The address-echo phase against local HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>
#include <chrono>
#include <thread>

#include "settings/detection_rules.h"
#include "test_env.h"

namespace velorift {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot upset the
// limits.
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A local echo service with one route per kind of answer.
class EchoServer {
 public:
  // Registers every route before the listening thread starts, so no request can meet a half-built
  // route table.
  EchoServer() {
    auto text = [this](const char* path, int status, std::string body) {
      // status and body are captured by value because the handler runs on a server thread long
      // after this call has returned.
      srv_.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "text/plain");
      });
    };
    text("/newline", 200, "203.0.113.7\n");
    text("/mapped", 200, "::ffff:203.0.113.7");
    text("/zeros", 200, "203.0.113.007");
    text("/ipv6", 200, "2001:db8::1");
    text("/html", 200, "<html><body>203.0.113.7</body></html>");
    text("/empty", 200, "");
    text("/status500", 500, "198.51.100.5");
    text("/private", 200, "10.0.0.1");
    text("/spaced", 200, " \r\n198.51.100.6\r\n\r\n");
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/newline");
    });
    // Sends the address, then stalls past the time limit.
    srv_.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // The library calls the provider again with the number of bytes sent so far. The first call
      // sends the 12 bytes of the address at offset 0; the next, at offset 12, sleeps 2.5 seconds
      // before ending the body.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("198.51.100.8", 12);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        sink.done();
        return true;
      });
    });
    // The same with a Content-Length instead of chunks.
    srv_.Get("/stall-sized", [](const httplib::Request&, httplib::Response& res) {
      // The declared 20 bytes are the 12 of the address plus 8 spaces, so the client can tell that
      // the body is still incomplete when its time runs out.
      res.set_content_provider(20, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("198.51.100.8", 12);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return sink.write("        ", 8);
      });
    });
    // Acts as a forward proxy: answers any absolute-form request.
    srv_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      // A request sent through a proxy carries the full URL as its path, which matches no route
      // and ends up here. The prefix test leaves other errors alone, so /nowhere stays a 404.
      if (req.path.rfind("http://echo.invalid", 0) == 0) {
        res.status = 200;
        res.set_content("198.51.100.77", "text/plain");
      }
    });
    // Binding happens before the thread starts, so url() has the real port as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~EchoServer() {
    // listen_after_bind() blocks its thread until stop() is called; joining first would wait
    // forever.
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Completes TCP handshakes through the backlog and never answers.
class Blackhole {
 public:
  // Port 0 lets the system choose a free port, which url() reads back from the acceptor.
  Blackhole() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(16);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  // Must be declared before acceptor_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// Relies on nothing listening on port 1, so the connection is refused; a Blackhole connects and
// then stays silent.
const char* kRefused = "http://127.0.0.1:1/";

class EchoServicesTest : public ::testing::Test {
 protected:
  // A proxy set in the environment would otherwise take over the requests meant for the local
  // servers.
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
      testing::unsetEnv(v);
  }
  EchoServer server_;
};

TEST_F(EchoServicesTest, AnswersInEndpointOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;  // "!" = refused endpoint
    std::string want;
  };
  const Case cases[] = {
      {"trailing line break trimmed", {"/newline"}, "203.0.113.7"},
      {"mapped IPv6 kept as received", {"/mapped"}, "::ffff:203.0.113.7"},
      {"leading zeros rejected, next asked", {"/zeros", "/private"}, "10.0.0.1"},
      {"native IPv6 rejected", {"/ipv6", "/newline"}, "203.0.113.7"},
      {"HTML and empty rejected", {"/html", "/empty", "/spaced"}, "198.51.100.6"},
      {"status 500 with an address accepted", {"/status500", "/newline"}, "198.51.100.5"},
      {"refused connection skipped", {"!", "/mapped"}, "::ffff:203.0.113.7"},
      {"not-found page skipped", {"/nowhere", "/newline"}, "203.0.113.7"},
      {"redirect followed", {"/redirect"}, "203.0.113.7"},
      {"first acceptable answer wins", {"/newline", "/private"}, "203.0.113.7"},
      {"nothing acceptable", {"/html", "/empty", "/zeros"}, ""},
      {"no endpoints", {}, ""},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> urls;
    for (const auto& p : tc.paths) urls.push_back(p == "!" ? kRefused : server_.url(p));
    EXPECT_EQ(askEchoServices(urls), tc.want) << tc.name;
  }
}

TEST_F(EchoServicesTest, BodyReadBeforeTheTimeLimitIsUsed) {
#ifdef _WIN32
  // wine's WinHTTP holds back a chunk's data until the next chunk's header
  // arrives, so under wine only the sized body can show the partial read.
  const char* paths[] = {"/stall-sized"};
#else
  const char* paths[] = {"/stall", "/stall-sized"};
#endif
  for (const char* path : paths) {
    auto start = Clock::now();
    EXPECT_EQ(askEchoServices({server_.url(path)}), "198.51.100.8") << path;
    double s = secondsSince(start);
    // The lower bound shows that the client waited for the rest of the body until its limit of
    // about two seconds; the upper one shows that it neither retried nor waited a second time.
    EXPECT_GE(s, 1.9) << path;
    EXPECT_LT(s, 4.0) << path;
  }
}

TEST_F(EchoServicesTest, SilentServerCostsOneTimeLimit) {
  Blackhole hole;
  auto start = Clock::now();
  // The silent server comes first, so the total is one time limit plus a quick answer from the
  // next endpoint.
  EXPECT_EQ(askEchoServices({hole.url(), server_.url("/newline")}), "203.0.113.7");
  double s = secondsSince(start);
  EXPECT_GE(s, 1.9);
  EXPECT_LT(s, 4.0);
}

TEST_F(EchoServicesTest, AllEndpointsDownGivesEmptyWithinThreeLimits) {
  Blackhole a, b;
  auto start = Clock::now();
  EXPECT_EQ(askEchoServices({a.url(), kRefused, b.url()}), "");
  // Two silent servers cost about two seconds each and the refused one should cost little; 7
  // seconds leaves room for three full limits.
  EXPECT_LT(secondsSince(start), 7.0);
}

TEST_F(EchoServicesTest, ProxyFromEnvironmentIsUsed) {
  testing::setEnv("http_proxy", "http://127.0.0.1:" + std::to_string(server_.port()));
  // The .invalid domain is reserved and never resolves, so an answer can only have come through
  // the proxy.
  std::string got = askEchoServices({"http://echo.invalid/"});
  // Unset before the check, so the setting is gone for later tests in the same process whatever
  // the result.
  testing::unsetEnv("http_proxy");
  EXPECT_EQ(got, "198.51.100.77");
}

}  // namespace
}  // namespace velorift
