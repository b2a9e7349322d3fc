/*
 * Checks the platform HTTP client against servers run inside the test process, covering what it
 * refuses, what it puts on the wire and how it reports failure. The URL, header and encoding rules
 * are tried as plain functions first, and then requests go through a curl client to loopback
 * servers. Failures surface as HttpError, whose kind says which stage gave up. The download test
 * at the end uses one hand-written range server and one DownloadRequest from step to step, so its
 * flags and the part file must be set before each transfer.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "loopback_server.h"
#include "test_util.h"

namespace kolvanet::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// Plain http passes only for loopback hosts, and the host must match as a whole:
// 127.0.0.1.example.com starts like a loopback address but is refused. A space or line break in
// the URL is refused even under https.
TEST(HttpRules, AddressesHeadersAndQueryEncoding) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/x", true},     {"http://127.0.0.1:8080/x", true},
      {"http://127.5.6.7/x", true},            {"http://localhost:1/x", true},
      {"http://[::1]:9/x", true},              {"http://example.com/x", false},
      {"http://127.0.0.1.example.com/x", false}, {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},           {"https://a.com/x y", false},
      {"not a url", false},                    {"https://a.com/\r\nX: y", false},
  };
  for (auto c : cases) EXPECT_EQ(!refuse_url(c.url).has_value(), c.allowed) << c.url;

  EXPECT_FALSE(refuse_headers({{"x-signature", "abc"}, {"Content-Type", "application/json"}}));
  EXPECT_TRUE(refuse_headers({{"x-signature", "a\r\nInjected: 1"}}));
  // The explicit length of 3 keeps the NUL inside the value. Built from the literal alone, the
  // string would end at "a" and be a valid header.
  EXPECT_TRUE(refuse_headers({{"x-signature", std::string("a\0b", 3)}}));
  EXPECT_TRUE(refuse_headers({{"x sig", "a"}}));
  EXPECT_TRUE(refuse_headers({{"", "a"}}));

  // Encoding works on UTF-8 bytes, so one character becomes three escapes, and a space becomes a
  // plus sign. In the query string an empty value still keeps its name and equals sign.
  EXPECT_EQ(form_encode("a b&c=d/中"), "a+b%26c%3Dd%2F%E4%B8%AD");
  EXPECT_EQ(query_string({{"device_id", ""}, {"name", "x.onnx"}}), "?device_id=&name=x.onnx");
}

TEST(HttpClient, SendsExactlyWhatWasAskedAndCapsTheBody) {
  LoopbackServer s;
  std::string seen_body, seen_type, seen_sig;
  // Starts as true so that the later EXPECT_FALSE also fails if the handler never ran.
  bool had_type = true;
  s.server().Post("/p", [&](const httplib::Request& r, httplib::Response& res) {
    seen_body = r.body;
    had_type = r.has_header("Content-Type");
    seen_sig = r.get_header_value("x-signature");
    // An error status is an ordinary answer for perform: it returns the 500 with its body instead
    // of throwing. A download treats a bad status as a failure.
    res.status = 500;
    res.set_content("<html>oops</html>", "text/html");
  });
  s.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  auto c = make_curl_client();
  Request r;
  r.method = "POST";
  r.url = s.base() + "/p";
  r.body = std::string("{\"a\":\"\xe4\xb8\xad\"}");
  r.headers = {{"x-signature", "abc"}};
  auto resp = c->perform(r);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "<html>oops</html>");
  EXPECT_EQ(resp.header("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(seen_body, r.body);
  // libcurl adds a form Content-Type to a POST by default, so this shows that the client
  // suppresses it when the caller gave none.
  EXPECT_FALSE(had_type);
  EXPECT_EQ(seen_sig, "abc");

  Request big;
  big.url = s.base() + "/big";
  big.max_body = 1000;
  try {
    c->perform(big);
    // Reached only if perform did not throw. FAIL also leaves the test at once.
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::TooLarge);
  }
  // The same client is used again after the aborted transfer, now with a cap above the 100000
  // bytes, and must deliver the whole body.
  big.max_body = 200000;
  EXPECT_EQ(c->perform(big).body.size(), 100000u);

  Request bad;
  bad.url = s.base() + "/p";
  // The address is a working one, so the line break in the header value is the only ground for
  // refusal.
  bad.headers = {{"x", "1\n2"}};
  try {
    c->perform(bad);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::InvalidRequest);
  }
}

TEST(HttpClient, TimeOutsBoundTheHeadAndTheBody) {
  test::SilentServer silent;
  auto c = make_curl_client();
  Request r;
  r.url = silent.base() + "/never";
  // The three limits add up to 1200 ms, which leaves the 2500 ms bound below ample slack on a busy
  // machine.
  r.timeouts = {200ms, 500ms, 500ms};
  auto start = std::chrono::steady_clock::now();
  try {
    c->perform(r);
    FAIL();
  } catch (const HttpError& e) {
    // Running out of time before a response head has arrived counts as a Send failure; once the
    // head is in, the kind is Body.
    EXPECT_EQ(e.kind, ErrorKind::Send);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // A head that arrives, then a body that trickles for longer than allowed.
  LoopbackServer s;
  s.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Each call sends one byte, and the stream ends on the call with offset 21, after about 22 ×
      // 300 ms = 6.6 s. Every pause is shorter than the 500 ms limits, so a limit on silence alone
      // would not stop this body; the total time has to be bounded.
      std::this_thread::sleep_for(300ms);
      sink.write("x", 1);
      if (offset > 20) sink.done();
      return true;
    });
  });
  r.url = s.base() + "/slow";
  try {
    c->perform(r);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::Body);
    // The status from the head survives in the error although the body never completed.
    EXPECT_EQ(e.status, 200);
  }

  Request refused;
  refused.url = test::closed_base() + "/x";
  try {
    c->perform(refused);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::Send);
  }
}

TEST(HttpClient, PlainHttpNeverFollowsRedirects) {
  LoopbackServer s;
  s.server().Get("/r", [](const httplib::Request&, httplib::Response& res) {
    // The target is plain http on a host that is not loopback, an address refuse_url rejects, so
    // the client must hand back the 302 itself.
    res.set_redirect("http://example.com/elsewhere");
  });
  Request r;
  r.url = s.base() + "/r";
  auto resp = make_curl_client()->perform(r);
  EXPECT_EQ(resp.status, 302);
}

// A server of a 1000-byte file that supports ranges, optionally lying about where a range starts.
// Written on a raw socket, because the test needs full control of the Content-Range it sends.
struct RangeServer {
  std::string content = [] {
    std::string c;
    // Neighbouring bytes differ, so a resume that is off by one shows up in the content
    // comparison. Byte 400, for example, is 'k', since 400 % 26 is 10.
    for (int i = 0; i < 1000; ++i) c += static_cast<char>('a' + i % 26);
    return c;
  }();
  // Atomic, like the flag below, because the test thread changes it while the server thread reads
  // it.
  std::atomic<long> shift{0};  // added to the start that Content-Range claims
  std::atomic<bool> ignore_range{false};
  std::mutex mutex;
  // One entry for each request whose head arrived in full, empty when it had no Range header.
  // Guarded by mutex.
  std::vector<std::string> ranges;
  int fd = -1;
  int port = 0;
  std::thread thread;

  RangeServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // The port was left at zero in bind, so the kernel picked a free one; getsockname reads it
    // back. The socket already listens here, so a client can connect as soon as the constructor
    // returns.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  // The shutdown makes the blocked accept fail, which ends the server loop. It has to come before
  // join, which would otherwise wait forever.
  ~RangeServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string last_range() {
    std::lock_guard lock(mutex);
    return ranges.empty() ? "" : ranges.back();
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    // A request head may arrive in several pieces, so reading goes on to the blank line. A client
    // that closes earlier gets no answer and leaves no entry in ranges.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string range;
    // Skips the 7 characters of "Range: " and stops at the line end, giving for example
    // "bytes=400-".
    if (auto p = req.find("Range: "); p != std::string::npos) range = req.substr(p + 7, req.find("\r\n", p) - p - 7);
    {
      std::lock_guard lock(mutex);
      // Recorded before anything is sent, so last_range is up to date once the client has its
      // answer.
      ranges.push_back(range);
    }
    std::string head, body;
    size_t from = 0;
    if (req.rfind("GET /file ", 0) != 0) {
      head = "HTTP/1.1 404 Not Found\r\n";
      body = "<html>not here</html>";
    } else if (!range.empty() && !ignore_range && std::sscanf(range.c_str(), "bytes=%zu-", &from) == 1) {
      body = content.substr(from);
      // Only the claim moves, not the data: with from 400 and shift 1 the header says 401-999
      // while the body still starts at byte 400.
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from + shift) + "-999/1000\r\n";
    } else {
      body = content;
      head = "HTTP/1.1 200 OK\r\n";
    }
    std::string out = head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }
};

TEST(HttpDownload, ResumesOnlyWhereTheFileEnds) {
  test::TempDir dir;
  RangeServer rs;
  auto c = make_curl_client();
  DownloadRequest d;
  d.url = rs.base() + "/file";
  d.part_file = dir / "f.part";
  d.resume = true;

  test::write_file(d.part_file, rs.content.substr(0, 400));
  auto r = c->download(d);
  EXPECT_TRUE(r.resumed);
  // The size is that of the finished file, not the 600 bytes this transfer added.
  EXPECT_EQ(r.size, 1000u);
  EXPECT_EQ(test::read_file(d.part_file), rs.content);
  EXPECT_EQ(rs.last_range(), "bytes=400-");

  // A server that ignores the range sends the whole file: it replaces the part.
  rs.ignore_range = true;
  // These 7 bytes must be gone afterwards; appending the full answer to them would leave 1007
  // bytes.
  test::write_file(d.part_file, "garbage");
  r = c->download(d);
  EXPECT_FALSE(r.resumed);
  EXPECT_EQ(test::read_file(d.part_file), rs.content);

  // A Content-Range that does not start at the part's end is refused.
  rs.ignore_range = false;
  rs.shift = 1;
  test::write_file(d.part_file, rs.content.substr(0, 400));
  try {
    c->download(d);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::Range);
  }

  // A cap below the length stops the transfer.
  rs.shift = 0;
  // With resume off, the 400 bytes left in the part file play no role, and the 1000-byte answer
  // exceeds the cap of 500.
  d.resume = false;
  d.max_bytes = 500;
  try {
    c->download(d);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::TooLarge);
  }

  // The copy keeps the cap of 500, but the 404 page has only 21 bytes, so the status is what fails
  // here.
  DownloadRequest missing = d;
  missing.url = rs.base() + "/nothing";
  try {
    c->download(missing);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind, ErrorKind::Status);
    EXPECT_EQ(e.status, 404);
  }
}

}  // namespace
}  // namespace kolvanet::http
