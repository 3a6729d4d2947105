// The floor of one web request as a process, in C++: the same replay as min_exchange.c
// (see there for the transcript), written as a C++ program uses the standard library, so
// that it starts what any C++ program starts.
//
//   ztk_min_exchange_cxx TRANSCRIPT PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Loads the whole transcript into memory, then walks it with one cursor, a kind byte at a time.
// Bytes from the host are counted and dropped, and the total goes into the page printed after the
// last record. length() decodes four bytes, low byte first, so hex 10 02 00 00 gives 528; it
// checks no bounds, so the caller must ensure that four bytes remain.
uint32_t length(const std::vector<unsigned char>& s, std::size_t at) {
  return uint32_t{s[at]} | uint32_t{s[at + 1]} << 8 | uint32_t{s[at + 2]} << 16 |
         uint32_t{s[at + 3]} << 24;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 2;
  const std::vector<unsigned char> script{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(argv[2])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<char> buffer(1 << 16);
  std::size_t received = 0;
  int sock = -1;
  std::size_t at = 0;
  while (at < script.size()) {
    const unsigned char kind = script[at++];
    if (kind == 'O') {
      sock = ::socket(AF_INET, SOCK_STREAM, 0);
      if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 1;
    } else if (kind == 'X') {
      ::close(sock);
      sock = -1;
    } else if ((kind == 'W' || kind == 'R') && at + 4 <= script.size()) {
      const std::size_t n = length(script, at);
      at += 4;
      if (kind == 'W') {
        // The cursor is at most script.size() here, so the subtraction cannot wrap, and send()
        // stays inside the vector.
        if (n > script.size() - at) return 2;
        for (std::size_t done = 0; done < n;) {
          ssize_t put = ::send(sock, script.data() + at + done, n - done, 0);
          if (put < 0 && errno == EINTR) continue;
          if (put <= 0) return 1;
          done += static_cast<std::size_t>(put);
        }
        at += n;
      } else {
        for (std::size_t done = 0; done < n;) {
          // Asks for no more than this record still lacks, so bytes of a later 'R' stay in the
          // socket. With full reads, n = 70000 takes 65536 and then 4464.
          ssize_t got = ::recv(sock, buffer.data(), std::min(n - done, buffer.size()), 0);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return 1;
          done += static_cast<std::size_t>(got);
        }
        received += n;
      }
    } else {
      // An unknown kind ends here, and so does a length field cut short by the end of the
      // transcript.
      return 2;
    }
  }
  if (sock >= 0) ::close(sock);
  std::string page = "Content-Type: text/html\r\n\r\n<!DOCTYPE html>\n<html><body><p>" +
                     std::to_string(received) + " bytes from the host</p></body></html>\n";
  std::cout << page << std::flush;
  // The flush comes first, so a failed write already shows in the stream state.
  return std::cout ? 0 : 1;
}
