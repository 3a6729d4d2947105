/*
 * Runs readRequest against a made-up environment and a real file descriptor. The fixture keeps the
 * variables in a map and the body in a pipe, and its read helper joins the two through a lookup
 * lambda. A test calls body first to get a descriptor, passes that to read, and then inspects
 * request_. Descriptors stay in fds_, so that the next body call or TearDown closes them.
 */
#include "cgi_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

namespace ztkcgi {
namespace {

// A CGI environment and a body on a pipe, as the web server gives them.
class RequestTest : public testing::Test {
 protected:
  void TearDown() override { closeAll(); }

  // Can be called repeatedly, since a closed slot becomes -1 and is skipped the next time.
  void closeAll() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  // Writes `body` into a new pipe; the write end is closed unless `keepOpen`.
  int body(const std::string& text, bool keepOpen = false) {
    closeAll();
    EXPECT_EQ(::pipe(fds_), 0);
    // Nobody reads yet at this point, so the text must fit into the pipe's buffer or the write
    // would block the test.
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (!keepOpen) {
      ::close(fds_[1]);
      // Marks the end as closed; otherwise closeAll would close the same number again, which might
      // by then belong to another file.
      fds_[1] = -1;
    }
    return fds_[0];
  }

  // The map is stored in the fixture because the lookup returns pointers into its strings, which
  // must stay valid while readRequest runs.
  CgiError read(std::map<std::string, std::string> vars, int fd) {
    env_ = std::move(vars);
    EnvLookup lookup = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    return readRequest(lookup, fd, request_);
  }

  std::map<std::string, std::string> env_;
  CgiRequest request_;
  int fds_[2] = {-1, -1};
};

TEST_F(RequestTest, GetTakesTheQueryString) {
  // Passing -1 as the descriptor is fine here, since a GET never reads a body.
  ASSERT_EQ(read({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "PARTNO=AB100&x=a+b"}}, -1),
            CgiError::kNone);
  EXPECT_TRUE(request_.submitted);
  EXPECT_EQ(request_.fields, (std::vector<FormField>{{"PARTNO", "AB100"}, {"x", "a b"}}));

  ASSERT_EQ(read({{"REQUEST_METHOD", "GET"}}, -1), CgiError::kNone);
  EXPECT_FALSE(request_.submitted);
  EXPECT_TRUE(request_.fields.empty());
}

TEST_F(RequestTest, PostReadsExactlyContentLength) {
  const char* form = "application/x-www-form-urlencoded";
  // "PARTNO=AB100" is 6 + 1 + 5 = 12 bytes, matching the announced length exactly.
  ASSERT_EQ(read({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "12"}},
                 body("PARTNO=AB100")),
            CgiError::kNone);
  EXPECT_EQ(request_.fields, (std::vector<FormField>{{"PARTNO", "AB100"}}));

  // A server that keeps the pipe open after the body must not make the program hang.
  ASSERT_EQ(read({{"REQUEST_METHOD", "POST"},
                  {"CONTENT_TYPE", "Application/X-WWW-Form-URLencoded; charset=ISO-8859-1"},
                  {"CONTENT_LENGTH", "3"}},
                 body("a=1", true)),
            CgiError::kNone);
  EXPECT_EQ(request_.fields, (std::vector<FormField>{{"a", "1"}}));
}

TEST_F(RequestTest, RefusesMalformedRequests) {
  const char* form = "application/x-www-form-urlencoded";
  // One byte above the limit, the smallest query that must be refused.
  const std::string big(kMaxFormBytes + 1, 'a');
  // Each case pairs an environment and body with the one error expected. Where several things
  // could be wrong, the order of the checks matters: the last POST without a content type has a
  // valid length, and "a=%4" really is 4 bytes long, so only its decoding fails.
  const struct {
    std::map<std::string, std::string> env;
    std::string body;
    CgiError expected;
  } cases[] = {
      {{{"REQUEST_METHOD", "PUT"}}, "", CgiError::kBadMethod},
      {{}, "", CgiError::kBadMethod},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}}, "a=1", CgiError::kNoLength},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", ""}},
       "a=1",
       CgiError::kNoLength},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "-3"}},
       "a=1",
       CgiError::kBadLength},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "3x"}},
       "a=1",
       CgiError::kBadLength},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "10"}},
       "a=1",
       CgiError::kShortBody},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "2"}},
       "a=1",
       CgiError::kLongBody},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "65537"}},
       "a=1",
       CgiError::kBodyTooLarge},
      {{{"REQUEST_METHOD", "POST"},
        {"CONTENT_TYPE", form},
        {"CONTENT_LENGTH", "99999999999999999999999"}},
       "a=1",
       CgiError::kBodyTooLarge},
      {{{"REQUEST_METHOD", "POST"},
        {"CONTENT_TYPE", "multipart/form-data"},
        {"CONTENT_LENGTH", "3"}},
       "a=1",
       CgiError::kBadContentType},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}}, "a=1", CgiError::kBadContentType},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "4"}},
       "a=%4",
       CgiError::kBrokenEscape},
      {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=%G1"}}, "", CgiError::kBrokenEscape},
      {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", big}}, "", CgiError::kQueryTooLarge},
  };
  for (const auto& c : cases) {
    int fd = body(c.body);
    EXPECT_EQ(read(c.env, fd), c.expected) << c.body;
    // Holds for decoding errors too, as decodeForm hands over its fields only on success.
    EXPECT_TRUE(request_.fields.empty());
  }
}

TEST_F(RequestTest, AcceptsBodyAtTheLimit) {
  // "a=" takes 2 bytes, so the text is exactly 65536 bytes long, the largest length accepted.
  std::string text = "a=" + std::string(kMaxFormBytes - 2, 'x');
  // The pipe buffer is smaller than the body, so write from a regular file instead.
  std::string path = testing::TempDir() + "ztkcgi_body";
  int w = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(w);
  closeAll();
  // Kept in fds_ so that TearDown closes it even when an assertion ends the test early.
  fds_[0] = ::open(path.c_str(), O_RDONLY);
  // Also shows that a file read to its end is not mistaken for one with extra bytes.
  ASSERT_EQ(read({{"REQUEST_METHOD", "POST"},
                  {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                  {"CONTENT_LENGTH", std::to_string(kMaxFormBytes)}},
                 fds_[0]),
            CgiError::kNone);
  ASSERT_EQ(request_.fields.size(), 1u);
  EXPECT_EQ(request_.fields[0].value.size(), kMaxFormBytes - 2);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace ztkcgi
