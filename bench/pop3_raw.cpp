// SPDX-License-Identifier: MIT
// pop3_raw: the fastest POP3 retrieval we know how to write, kept as the yardstick for the
// control. Logs in, asks STAT for the message count, keeps up to WINDOW RETR commands in
// flight and only counts the bytes of each reply; with --dump it also writes every message,
// dot-unstuffed, to DIR/N so a comparison can check what arrived. With --window 0 it retrieves
// nothing: the fixed cost of a session. With --tls CAFILE it speaks TLS from the first byte,
// with --stls CAFILE it asks for STLS after the greeting; either way OpenSSL reads straight from
// the socket into the client's buffer, the server's certificate checked against CAFILE and the
// address.
//
// Built as pop3_raw_host (POP3_RAW_AS_HOST), it also does what automate with any control
// must: it loads Qt Widgets and Qt Network and makes its application object the way automate
// does, gathers each message, dot-unstuffed, into one string sized from the announced octet
// count (one copy as the bytes come), and checksums it as automate --brief checksums what it
// is handed.
//
//   pop3_raw [--window N] [--dump DIR] [--tls CAFILE | --stls CAFILE] HOST PORT USER PASSWORD
//
// Loopback only: any other address is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// The host's variant stays plain: automate loads no TLS library for a plain session either.
#ifndef POP3_RAW_AS_HOST
#define POP3_RAW_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#ifdef POP3_RAW_AS_HOST
#include <QApplication>
#include <QHostAddress>

#include "tools/automate/EventLoop.h"
#include "tools/automate/Interpreter.h"
#endif

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "pop3_raw: %s\n", why.c_str());
  std::exit(1);
}

class Connection {
 public:
  Connection(const char* host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) Die("not an IPv4 address: " + std::string(host));
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) Die("only loopback addresses are allowed");
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) Die("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      Die("connect: " + std::string(std::strerror(errno)));
    buffer_.resize(1 << 20);
  }
#ifdef POP3_RAW_TLS
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    close(fd_);
  }

  // TLS from here on, the certificate checked against `caFile` and the address `host`.
  void StartTls(const char* caFile, const char* host) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_ || SSL_CTX_load_verify_locations(context_, caFile, nullptr) != 1)
      Die(std::string("cannot read ") + caFile);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    if (!ssl_ || !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host) || !SSL_set_fd(ssl_, fd_))
      Die("cannot set TLS up");
    if (SSL_connect(ssl_) != 1) {
      char why[256];
      ERR_error_string_n(ERR_get_error(), why, sizeof why);
      Die(std::string("TLS handshake: ") + why);
    }
  }
#else
  ~Connection() { close(fd_); }
  void StartTls(const char*, const char*) { Die("no TLS in this build"); }
#endif

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef POP3_RAW_TLS
      if (ssl_) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) Die("SSL_write failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
#endif
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("send: " + std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next complete line with its CR LF; valid until the next call.
  std::string_view Line() {
    for (;;) {
      if (const void* lf = std::memchr(buffer_.data() + start_, '\n', end_ - start_)) {
        const std::size_t stop = static_cast<const char*>(lf) - buffer_.data() + 1;
        std::string_view line(buffer_.data() + start_, stop - start_);
        start_ = stop;
        return line;
      }
      Fill();
    }
  }

  // Appends the message of a reply whose status line has been read to `out`, dot-unstuffed, as
  // its bytes come: each byte is copied once, and only the lines that begin with "." (a stuffed
  // dot, or the end) are looked at. Leaves what follows the message in the buffer.
  void TakeMessage(std::string& out) {
    bool lineStart = true;  // whether the byte at start_ begins a line
    for (;;) {
      const char* const base = buffer_.data();
      std::size_t at = start_;  // what is before this has been copied or dropped
      for (;;) {
        // The next "." that begins a line: a "." is rarer than a line end, so look for that.
        std::size_t dot = end_;
        for (std::size_t from = at; from < end_;) {
          const void* hit = std::memchr(base + from, '.', end_ - from);
          if (!hit) break;
          const std::size_t d = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
          if (d == start_ ? lineStart : base[d - 1] == '\n') {
            dot = d;
            break;
          }
          from = d + 1;
        }
        out.append(base + at, dot - at);
        if (dot == end_) {
          if (end_ > start_) lineStart = base[end_ - 1] == '\n';
          start_ = end_;
          break;
        }
        if (end_ - dot < 3) {  // too little yet to tell a stuffed dot from the end
          start_ = dot;
          lineStart = true;
          break;
        }
        if (std::memcmp(base + dot, ".\r\n", 3) == 0) {
          start_ = dot + 3;
          return;
        }
        at = dot + 1;  // the stuffed dot is dropped
      }
      Fill();
    }
  }

 private:
  void Fill() {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    ssize_t n;
#ifdef POP3_RAW_TLS
    if (ssl_) {
      std::size_t got = 0;
      n = SSL_read_ex(ssl_, buffer_.data() + end_, buffer_.size() - end_, &got) == 1
              ? static_cast<ssize_t>(got) : -1;
      if (n <= 0) Die("the server closed the connection");
      end_ += static_cast<std::size_t>(n);
      return;
    }
#endif
    do n = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) Die("the server closed the connection");
    end_ += static_cast<std::size_t>(n);
  }

  int fd_ = -1;
#ifdef POP3_RAW_TLS
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
#endif
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

std::string_view Status(Connection& c, std::string_view what) {
  const std::string_view line = c.Line();
  if (!line.starts_with("+OK")) Die(std::string(what) + ": " + std::string(line));
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int window = 128;
  std::string dump;
  const char* tls = nullptr;
  const char* stls = nullptr;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (!std::strcmp(argv[i], "--window")) window = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dump")) dump = argv[i + 1];
    else if (!std::strcmp(argv[i], "--tls")) tls = argv[i + 1];
    else if (!std::strcmp(argv[i], "--stls")) stls = argv[i + 1];
    else Die(std::string("unknown option ") + argv[i]);
  }
  if (argc - i != 4 || window < 0 || (tls && stls)) {
    std::fprintf(stderr,
                 "usage: pop3_raw [--window N] [--dump DIR] [--tls CAFILE | --stls CAFILE] HOST PORT "
                 "USER PASSWORD\n");
    return 2;
  }
#ifdef POP3_RAW_AS_HOST
  // As automate starts.
  automate::PrepareQtProcess();
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  if (QHostAddress(QString::fromLatin1(argv[i])).isNull())
    Die(std::string("not an address: ") + argv[i]);
  std::uint64_t sums = 0;
#endif
  Connection c(argv[i], std::atoi(argv[i + 1]));
  if (tls) c.StartTls(tls, argv[i]);
  Status(c, "greeting");
  if (stls) {
    c.Send("STLS\r\n");
    Status(c, "STLS");
    c.StartTls(stls, argv[i]);
  }
  c.Send("USER " + std::string(argv[i + 2]) + "\r\n");
  Status(c, "USER");
  c.Send("PASS " + std::string(argv[i + 3]) + "\r\n");
  Status(c, "PASS");
  long count = 0;
  if (window > 0) {
    c.Send("STAT\r\n");
    count = std::strtol(Status(c, "STAT").data() + 4, nullptr, 10);
  }

  long sent = 0;
  long bytes = 0;
  std::string commands;
  auto sendMore = [&](long done) {
    commands.clear();
    while (sent < count && sent - done < window) commands += "RETR " + std::to_string(++sent) + "\r\n";
    if (!commands.empty()) c.Send(commands);
  };
  sendMore(0);
  for (long done = 0; done < count;) {
    const std::string_view status = Status(c, "RETR");
    std::string message;
#ifdef POP3_RAW_AS_HOST
    message.reserve(static_cast<std::size_t>(std::strtol(status.data() + 3, nullptr, 10)));
    c.TakeMessage(message);
    bytes += static_cast<long>(message.size());
    sums ^= automate::BriefChecksum(message);
#else
    (void)status;
    for (std::string_view line = c.Line(); line != ".\r\n"; line = c.Line()) {
      bytes += static_cast<long>(line.size());
      if (!dump.empty()) message.append(line.starts_with('.') ? line.substr(1) : line);
    }
#endif
    ++done;
    if (!dump.empty()) {
      std::ofstream out(dump + "/" + std::to_string(done), std::ios::binary);
      out.write(message.data(), static_cast<std::streamsize>(message.size()));
      if (!out) Die("cannot write " + dump + "/" + std::to_string(done));
    }
    sendMore(done);
  }
  // Like the control's CloseConnection, it leaves without waiting for the answer to QUIT: the
  // messages stay on the server, and what the server does after QUIT is not retrieval.
  c.Send("QUIT\r\n");
  std::printf("%ld messages, %ld bytes\n", count, bytes);
#ifdef POP3_RAW_AS_HOST
  std::printf("checksums %016llx\n", static_cast<unsigned long long>(sums));
#endif
  return 0;
}
