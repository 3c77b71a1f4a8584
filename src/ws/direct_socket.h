// The TCP layer under a Beast WebSocket stream that lets whole messages be
// written from any thread, without handing them to an I/O thread.
//
// Until GoDirect() the layer is a plain socket (the opening handshake runs on
// the I/O thread as usual). From then on:
//  - every write, our data messages (WriteMessage) and the library's own
//    control frames (pong, close), goes out whole under one lock, straight
//    from the calling thread, so frames never interleave and a pong can never
//    land inside one of our messages;
//  - once a close frame has gone out, data messages fail;
//  - reads keep one owner: the library's asynchronous reads on the I/O
//    thread, or its blocking reads on one reading thread (read_some).
// Shutdown() may come from any thread and ends a blocked read or write at
// once. Header-only: the client and the bundled controller's server share it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace ws {

namespace frame {

constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kClose = 0x8;
constexpr size_t kMaxHeader = 14;

// Writes the header of one final (unfragmented) frame carrying `len` bytes;
// with `key` the frame is masked with it. Returns the header's length.
inline size_t EncodeHeader(uint8_t* out, uint8_t opcode, uint64_t len, const uint8_t* key) {
  size_t n = 0;
  out[n++] = static_cast<uint8_t>(0x80 | opcode);
  const uint8_t maskBit = key ? 0x80 : 0;
  if (len < 126) {
    out[n++] = static_cast<uint8_t>(maskBit | len);
  } else if (len <= 0xffff) {
    out[n++] = static_cast<uint8_t>(maskBit | 126);
    out[n++] = static_cast<uint8_t>(len >> 8);
    out[n++] = static_cast<uint8_t>(len);
  } else {
    out[n++] = static_cast<uint8_t>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<uint8_t>(len >> shift);
  }
  if (key) {
    std::memcpy(out + n, key, 4);
    n += 4;
  }
  return n;
}

// Copies `n` bytes from `src` to `dst` masked with `key`, the first byte at
// key offset 0.
inline void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4]) {
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  const uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k64;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; i++) dst[i] = src[i] ^ key[i & 3];
}

}  // namespace frame

class DirectSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;

  explicit DirectSocket(boost::asio::io_context& ioc) : sock_(ioc) {}
  ~DirectSocket() {
    if (owned_) ::close(fd_);
  }
  DirectSocket(const DirectSocket&) = delete;
  DirectSocket& operator=(const DirectSocket&) = delete;

  tcp::socket& next_layer() { return sock_; }
  const tcp::socket& next_layer() const { return sock_; }
  executor_type get_executor() { return sock_.get_executor(); }

  // Switches to direct writes; called by the socket's owner once the opening
  // handshake is done, before the connection is shared. `mask`: frames are
  // masked (the client's side). `blocking`: reads will block on a reading
  // thread; the descriptor leaves the I/O context (so its events no longer
  // wake the I/O thread) and is ours to close, and no asynchronous operation
  // may follow. `closeTimeout` bounds the wait for the peer's end of the TCP
  // connection after a closing handshake (blocking reads only).
  void GoDirect(bool mask, bool blocking, std::chrono::milliseconds closeTimeout) {
    error_code ec;
    fd_ = sock_.native_handle();
    if (blocking) {
      sock_.native_non_blocking(false, ec);
      int fd = sock_.release(ec);
      if (!ec) {
        fd_ = fd;
        owned_ = true;
      }
    }
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    mask_ = mask;
    closeTimeout_ = closeTimeout;
    direct_ = true;
  }

  // Sends one data message (text or binary) as a single frame, whole, from
  // the calling thread. Large messages are masked and sent in pieces, the
  // lock held throughout. Fails with websocket::error::closed once a close
  // frame went out, and with the first write error ever seen once one write
  // failed (the stream may hold a partial frame).
  error_code WriteMessage(bool binary, const char* data, size_t n) {
    const uint8_t opcode = binary ? frame::kBinary : frame::kText;
    const auto* src = reinterpret_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lk(wmu_);
    if (error_code ec = writeState()) return ec;
    uint8_t hdr[frame::kMaxHeader];
    if (!mask_) {
      const size_t h = frame::EncodeHeader(hdr, opcode, n, nullptr);
      iovec iov[2] = {{hdr, h}, {const_cast<uint8_t*>(src), n}};
      return noteError(sendAll(iov, n ? 2 : 1));
    }
    uint8_t key[4];
    nextKey(key);
    const size_t h = frame::EncodeHeader(hdr, opcode, n, key);
    // The header and the first piece go out together; every piece is a
    // multiple of 4 bytes long, so each starts at mask offset 0.
    const size_t piece = std::min(n, kPiece);
    if (buf_.size() < frame::kMaxHeader + piece) buf_.resize(frame::kMaxHeader + piece);
    std::memcpy(buf_.data(), hdr, h);
    frame::MaskCopy(buf_.data() + h, src, piece, key);
    iovec first{buf_.data(), h + piece};
    if (error_code ec = noteError(sendAll(&first, 1))) return ec;
    for (size_t off = piece; off < n; off += kPiece) {
      const size_t m = std::min(kPiece, n - off);
      frame::MaskCopy(buf_.data(), src + off, m, key);
      iovec rest{buf_.data(), m};
      if (error_code ec = noteError(sendAll(&rest, 1))) return ec;
    }
    return {};
  }

  // Any thread: ends both directions; blocked and later reads and writes
  // fail. The descriptor stays open until Close() or destruction, so this
  // never races with its reuse.
  void Shutdown() {
    shut_.store(true);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // The socket's owner (never concurrently with Shutdown from another
  // thread): shuts the connection down and closes the descriptor once no
  // write uses it.
  void Close() {
    if (sock_.is_open()) ::shutdown(sock_.native_handle(), SHUT_RDWR);
    if (owned_) ::shutdown(fd_, SHUT_RDWR);
    shut_.store(true);
    std::lock_guard<std::mutex> lk(wmu_);
    error_code ignored;
    sock_.close(ignored);
    if (owned_) {
      ::close(fd_);
      owned_ = false;
      fd_ = -1;
    }
  }

  // Shuts down the sending side (teardown after a closing handshake).
  void ShutdownSend() {
    if (owned_) {
      ::shutdown(fd_, SHUT_WR);
      return;
    }
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Blocking reads until the peer ends the connection or the close timeout
  // passes (teardown after a closing handshake, reading thread).
  void DrainUntilEnd(error_code& ec) {
    ShutdownSend();
    const auto deadline = std::chrono::steady_clock::now() + closeTimeout_;
    char scratch[2048];
    for (;;) {
      if (!waitReadable(deadline, ec)) return;
      ssize_t r = ::recv(fd_, scratch, sizeof scratch, 0);
      if (r > 0) continue;
      if (r == 0) {
        ec = boost::asio::error::eof;
        return;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec = error_code(errno, boost::system::system_category());
      return;
    }
  }

  // ---- SyncReadStream / SyncWriteStream ----

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    iovec iov[kMaxIov];
    int cnt = 0;
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && cnt < kMaxIov; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      iov[cnt++] = {b.data(), b.size()};
      total += b.size();
    }
    if (total == 0) return 0;
    for (;;) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = cnt;
      ssize_t r = ::recvmsg(fd_, &m, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReadable(std::chrono::steady_clock::time_point::max(), ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

  // Writes all of `buffers` (the library's control frames) as one piece.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    return writeWhole(buffers, ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

  // ---- AsyncReadStream / AsyncWriteStream ----

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return sock_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Before GoDirect, the socket's own asynchronous write; afterwards the
  // whole buffer sequence is written at once under the write lock and the
  // handler completes through the executor.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (!direct_) {
            sock_.async_write_some(b, std::move(handler));
            return;
          }
          error_code ec;
          size_t n = writeWhole(b, ec);
          boost::asio::post(sock_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  static constexpr int kMaxIov = 16;
  static constexpr size_t kPiece = 128 * 1024;

  // Under wmu_: why a write cannot start, if it cannot.
  error_code writeState() const {
    if (shut_.load()) return boost::asio::error::shut_down;
    if (broken_) return broken_;
    if (closing_) return boost::beast::websocket::error::closed;
    return {};
  }

  error_code noteError(error_code ec) {
    if (ec && !broken_) broken_ = ec;
    return ec;
  }

  template <class ConstBufferSequence>
  size_t writeWhole(const ConstBufferSequence& buffers, error_code& ec) {
    std::vector<iovec> iov;
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov.push_back({const_cast<void*>(b.data()), b.size()});
      total += b.size();
    }
    std::lock_guard<std::mutex> lk(wmu_);
    if ((ec = writeState())) return 0;
    if (total == 0) return 0;
    // A close frame ends our data messages: nothing may follow it.
    if ((static_cast<const uint8_t*>(iov[0].iov_base)[0] & 0x0f) == frame::kClose) closing_ = true;
    for (size_t i = 0; i < iov.size(); i += kMaxIov) {
      const int cnt = static_cast<int>(std::min<size_t>(kMaxIov, iov.size() - i));
      if ((ec = noteError(sendAll(iov.data() + i, cnt)))) return 0;
    }
    return total;
  }

  // Under wmu_: sends every byte of iov[0..cnt), waiting while the socket's
  // buffer is full. `iov` is used up.
  error_code sendAll(iovec* iov, int cnt) {
#ifdef MSG_NOSIGNAL
    constexpr int kFlags = MSG_NOSIGNAL;
#else
    constexpr int kFlags = 0;
#endif
    while (cnt > 0) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = cnt;
      ssize_t w = ::sendmsg(fd_, &m, kFlags);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        return error_code(errno, boost::system::system_category());
      }
      size_t left = static_cast<size_t>(w);
      while (cnt > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        iov++;
        cnt--;
      }
      if (cnt > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return {};
  }

  // Waits until the descriptor is readable or `deadline` passes (then
  // timed_out). A shut-down socket reads as readable.
  bool waitReadable(std::chrono::steady_clock::time_point deadline, error_code& ec) {
    for (;;) {
      int timeoutMs = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = boost::asio::error::timed_out;
          return false;
        }
        timeoutMs = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeoutMs);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  // Under wmu_: a fresh masking key from the system's random source, taken
  // in batches.
  void nextKey(uint8_t key[4]) {
    if (keyPos_ + 4 > sizeof keys_) {
      if (::getentropy(keys_, sizeof keys_) != 0) {
        std::random_device rd;
        for (size_t i = 0; i < sizeof keys_; i += 4) {
          uint32_t v = rd();
          std::memcpy(keys_ + i, &v, 4);
        }
      }
      keyPos_ = 0;
    }
    std::memcpy(key, keys_ + keyPos_, 4);
    keyPos_ += 4;
  }

  tcp::socket sock_;
  int fd_ = -1;                        // set by GoDirect
  bool owned_ = false;                 // fd_ left the I/O context: ours to close
  bool mask_ = false;                  // set by GoDirect
  bool direct_ = false;                // set by GoDirect
  std::chrono::milliseconds closeTimeout_{5000};
  std::atomic<bool> shut_{false};

  std::mutex wmu_;                     // one whole write at a time
  bool closing_ = false;               // a close frame went out
  error_code broken_;                  // the first failed write
  std::vector<uint8_t> buf_;           // masked pieces (client)
  uint8_t keys_[256];
  size_t keyPos_ = sizeof keys_;
};

// Teardown after a closing handshake, found by the WebSocket stream through
// argument-dependent lookup. Neither closes the descriptor: its owner does.
inline void teardown(boost::beast::role_type, DirectSocket& s, boost::system::error_code& ec) {
  s.DrainUntilEnd(ec);
}

namespace detail {

// Shuts down the sending side, then reads until the peer ends the
// connection (end of file counts as success).
struct AsyncTeardownOp {
  DirectSocket& s;
  std::unique_ptr<char[]> buf{new char[2048]};
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
    if (!started) {
      started = true;
      s.ShutdownSend();
    } else if (ec) {
      if (ec == boost::asio::error::eof) ec = {};
      self.complete(ec);
      return;
    }
    s.next_layer().async_read_some(boost::asio::buffer(buf.get(), 2048), std::move(self));
  }
};

}  // namespace detail

template <class Handler>
void async_teardown(boost::beast::role_type, DirectSocket& s, Handler&& handler) {
  boost::asio::async_compose<std::decay_t<Handler>, void(boost::system::error_code)>(
      detail::AsyncTeardownOp{s}, handler, s.next_layer());
}

}  // namespace ws
