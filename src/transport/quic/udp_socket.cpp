#include "transport/quic/udp_socket.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <netinet/in.h>
#include <linux/filter.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/logging.h"

namespace tolvane::transport::quic {
namespace {
// Datagrams read per wake-up before yielding to other work.
constexpr int kMaxDatagramsPerWake = 256;
constexpr int kSocketBufferSize = 4 << 20;
// A server's receive buffer, where it may have one beyond rmem_max.
constexpr int kServerReceiveBufferSize = 16 << 20;
#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;  // Linux 4.18
#endif

bool transient(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::interrupted || ec == asio::error::message_size || ec == std::errc::message_size ||
         ec == asio::error::no_buffer_space;
}
}  // namespace

UdpSocket::UdpSocket(asio::any_io_executor executor) : socket_(executor) {}

UdpSocket::~UdpSocket() {
  std::error_code ignored;
  socket_.close(ignored);
}

std::variant<std::shared_ptr<UdpSocket>, std::error_code> UdpSocket::open(asio::any_io_executor executor,
                                                                         const asio::ip::udp::endpoint& local,
                                                                         bool ipv6Only) {
  return openOne(std::move(executor), local, ipv6Only, false, false);
}

std::variant<UdpSocket::Group, std::error_code> UdpSocket::openGroup(std::span<const asio::any_io_executor> executors,
                                                                     const asio::ip::udp::endpoint& local,
                                                                     std::span<const ::sock_filter> steering) {
  if (executors.empty()) return std::make_error_code(std::errc::invalid_argument);
  if (executors.size() == 1) {
    // One thread: a plain socket, nobody shares the port.
    auto opened = openOne(executors[0], local, false, false, true);
    if (auto* error = std::get_if<std::error_code>(&opened)) return *error;
    Group group;
    group.sockets.push_back(std::get<std::shared_ptr<UdpSocket>>(std::move(opened)));
    return group;
  }
  // Port 0 is chosen by an exclusive socket first: the kernel would give a
  // reusing socket a port that another group of the same user holds.
  constexpr int kAttempts = 8;
  std::error_code ec;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    asio::ip::udp::endpoint at = local;
    {
      asio::ip::udp::socket probe(executors[0]);
      probe.open(local.protocol(), ec);
      if (ec) return ec;
      if (local.address().is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
      probe.bind(local, ec);
      if (ec) return ec;  // in use, by another group or a plain socket
      at.port(probe.local_endpoint(ec).port());
      if (ec) return ec;
    }
    Group group;
    for (const auto& executor : executors) {
      auto opened = openOne(executor, at, false, true, true);
      if (auto* error = std::get_if<std::error_code>(&opened)) {
        ec = *error;
        break;
      }
      group.sockets.push_back(std::get<std::shared_ptr<UdpSocket>>(std::move(opened)));
    }
    if (group.sockets.size() < executors.size()) {
      // Taken between the probe and the group: only a chosen port is tried again.
      if (ec == asio::error::address_in_use && local.port() == 0) continue;
      return ec;
    }
    if (!steering.empty()) {
      sock_fprog program{static_cast<unsigned short>(steering.size()), const_cast<sock_filter*>(steering.data())};
      group.steered = ::setsockopt(group.sockets[0]->socket_.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF,
                                   &program, sizeof program) == 0;
    }
    return group;
  }
  return ec;
}

std::variant<std::shared_ptr<UdpSocket>, std::error_code> UdpSocket::openOne(asio::any_io_executor executor,
                                                                            const asio::ip::udp::endpoint& local,
                                                                            bool ipv6Only, bool reusePort,
                                                                            bool server) {
  std::shared_ptr<UdpSocket> self(new UdpSocket(executor));
  std::error_code ec;
  self->socket_.open(local.protocol(), ec);
  if (ec) return ec;
  if (local.address().is_v6()) {
    self->socket_.set_option(asio::ip::v6_only(ipv6Only), ec);
    if (ec) return ec;
    self->v6Only_ = ipv6Only;
  }
  if (reusePort) {
    const int on = 1;
    if (::setsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return std::error_code(errno, asio::error::get_system_category());
  }
  // Room for bursts of a fast connection. The kernel caps SO_RCVBUF at
  // rmem_max; a relay with CAP_NET_ADMIN may go beyond it, so that a burst
  // waits in the buffer (and is shed as whole frames further on, if need
  // be) instead of being dropped at random by the kernel.
  std::error_code ignored;
  if (!server || ::setsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &kServerReceiveBufferSize,
                              sizeof kServerReceiveBufferSize) != 0)
    self->socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), ignored);
  self->socket_.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), ignored);
  // What the kernel gave, for a warning when it is less (asio takes out
  // the doubling Linux reports).
  asio::socket_base::receive_buffer_size receiveGranted;
  asio::socket_base::send_buffer_size sendGranted;
  self->socket_.get_option(receiveGranted, ignored);
  self->socket_.get_option(sendGranted, ignored);
  self->bufferSizes_ = {server ? kServerReceiveBufferSize : kSocketBufferSize, receiveGranted.value(),
                        kSocketBufferSize, sendGranted.value()};
  self->forbidFragmentation(local.address().is_v6());
  if (server) {
    const int on = 1;
    self->dropCounts_ = ::setsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
  }
  self->socket_.bind(local, ec);
  if (ec) return ec;
  self->socket_.non_blocking(true, ec);
  if (ec) return ec;
  self->local_ = self->socket_.local_endpoint(ec);
  if (ec) return ec;
  self->buffer_.resize(kReceiveSlots * kMaxDatagramSize);
  return self;
}

// Path MTU discovery needs the Don't Fragment bit: a probe the network
// would fragment proves nothing, so the path must drop it instead. The
// kernel then also refuses a datagram above an MTU it already knows for
// the route, which counts as lost like one the network drops. A dual-stack
// socket carries IPv4 too, so it gets both settings. Best effort: without
// them discovery finds the same sizes, only less reliably on real paths.
void UdpSocket::forbidFragmentation(bool v6Socket) {
  const int fd = socket_.native_handle();
  const int v4 = IP_PMTUDISC_DO;
  const int v6 = IPV6_PMTUDISC_DO;
  if (v6Socket) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
    if (!v6Only_) ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
  }
}

asio::ip::udp::endpoint UdpSocket::mapped(const asio::ip::udp::endpoint& remote) const {
  if (isV6() && remote.address().is_v4())
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port()};
  return remote;
}

bool UdpSocket::canReach(const asio::ip::udp::endpoint& remote) const {
  if (remote.address().is_v6() != isV6()) return false;
  return !(v6Only_ && remote.address().to_v6().is_v4_mapped());
}

void UdpSocket::connectTo(const asio::ip::udp::endpoint& remote) {
  const auto target = mapped(remote);
  if (!canReach(target)) return;
  std::error_code ignored;
  socket_.connect(target, ignored);
}

void UdpSocket::start(Receiver receiver) {
  receiver_ = std::move(receiver);
  armRead();
}

void UdpSocket::armRead() {
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     [weak = weak_from_this()](const std::error_code& ec) {
                       auto self = weak.lock();
                       if (!self || ec == asio::error::operation_aborted) return;
                       if (ec) {
                         self->failed_ = true;
                         if (self->receiver_.failed) self->receiver_.failed(ec);
                         return;
                       }
                       self->onReadable();
                     });
}

// The kernel attaches its drop count to a datagram only once it is non-zero.
void UdpSocket::noteKernelDrops(const msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::memcpy(&kernelDrops_, CMSG_DATA(c), sizeof kernelDrops_);
      return;
    }
  }
}

void UdpSocket::onReadable() {
  auto keep = shared_from_this();
  mmsghdr messages[kReceiveSlots];
  iovec vectors[kReceiveSlots];
  sockaddr_storage addresses[kReceiveSlots];
  alignas(cmsghdr) std::uint8_t control[kReceiveSlots][CMSG_SPACE(sizeof(std::uint32_t))];
  asio::ip::udp::endpoint from;
  int count = 0;
  bool drained = false;
  while (count < kMaxDatagramsPerWake && !failed_) {
    for (std::size_t i = 0; i < kReceiveSlots; ++i) {
      vectors[i] = iovec{buffer_.data() + i * kMaxDatagramSize, kMaxDatagramSize};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &addresses[i];
      messages[i].msg_hdr.msg_namelen = sizeof addresses[i];
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (dropCounts_) {
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = sizeof control[i];
      }
    }
    const int n = ::recvmmsg(socket_.native_handle(), messages, kReceiveSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        drained = true;
        break;
      }
      ++count;  // a reported ICMP error or signal; bounded like a datagram
      if (error == ECONNREFUSED && receiver_.refused) {
        receiver_.refused();
        if (failed_) return;
        continue;
      }
      // EMSGSIZE: an ICMP "too big" for a packet we sent, which path MTU
      // discovery's probes draw on purpose.
      if (error == EINTR || error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
          error == ECONNRESET || error == ENOBUFS || error == EMSGSIZE)
        continue;
      failed_ = true;
      if (receiver_.batchEnd) receiver_.batchEnd();
      if (receiver_.failed) receiver_.failed(std::error_code(error, asio::error::get_system_category()));
      return;
    }
    // The newest datagram carries the latest count.
    if (dropCounts_ && n > 0) noteKernelDrops(messages[n - 1].msg_hdr);
    for (int i = 0; i < n; ++i) {
      const msghdr& header = messages[i].msg_hdr;
      // Larger than any packet we allow the peer to send: not QUIC of ours.
      if (header.msg_flags & MSG_TRUNC) continue;
      if (header.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), &addresses[i], header.msg_namelen);
      from.resize(header.msg_namelen);
      if (receiver_.datagram) receiver_.datagram(from, static_cast<std::uint8_t*>(vectors[i].iov_base), messages[i].msg_len);
    }
    count += n;
    if (static_cast<std::size_t>(n) < kReceiveSlots) {
      drained = true;
      break;
    }
  }
  if (receiver_.batchEnd) receiver_.batchEnd();
  if (failed_ || !socket_.is_open()) return;
  if (!drained) {
    // More may be pending: come back after other handlers had their turn.
    asio::post(socket_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onReadable();
    });
  } else {
    armRead();
  }
}

UdpSocket::SendResult UdpSocket::send(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                      std::size_t size) {
  if (failed_) return SendResult::Failed;
  std::error_code ec;
  socket_.send_to(asio::buffer(data, size), to, 0, ec);
  if (!ec) return SendResult::Sent;
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space)
    return SendResult::WouldBlock;
  // A datagram the network refuses is lost like any other; QUIC recovers.
  if (transient(ec) || ec == asio::error::access_denied || ec == std::errc::invalid_argument ||
      ec == asio::error::address_family_not_supported)
    return SendResult::Sent;
  logging::logger("tolvane::transport").warn("UDP send failed: {}", ec.message());
  return SendResult::Failed;
}

UdpSocket::SendResult UdpSocket::sendBatch(const Packet* packets, std::size_t count, std::size_t& sent) {
  sent = 0;
  if (failed_) return SendResult::Failed;
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  std::size_t packetsIn[kMaxBatch];
  alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(std::uint16_t))];
  while (sent < count) {
    // Runs of equal-sized packets to one peer become one GSO message: the
    // kernel cuts it into datagrams (the last may be shorter).
    std::size_t m = 0;
    std::size_t p = sent;
    while (p < count && p - sent < kMaxBatch) {
      std::size_t run = 1;
      if (gso_) {
        while (p + run < count && p + run - sent < kMaxBatch && packets[p + run].to == packets[p].to &&
               packets[p + run - 1].size == packets[p].size && packets[p + run].size <= packets[p].size)
          ++run;
      }
      for (std::size_t i = 0; i < run; ++i)
        vectors[p - sent + i] = iovec{const_cast<std::uint8_t*>(packets[p + i].data), packets[p + i].size};
      messages[m] = mmsghdr{};
      msghdr& header = messages[m].msg_hdr;
      header.msg_name = const_cast<sockaddr*>(packets[p].to.data());
      header.msg_namelen = static_cast<socklen_t>(packets[p].to.size());
      header.msg_iov = &vectors[p - sent];
      header.msg_iovlen = run;
      if (run > 1) {
        header.msg_control = control[m];
        header.msg_controllen = sizeof control[m];
        cmsghdr* cm = CMSG_FIRSTHDR(&header);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(packets[p].size);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      }
      packetsIn[m++] = run;
      p += run;
    }
    const int done = ::sendmmsg(socket_.native_handle(), messages, static_cast<unsigned>(m), 0);
    if (done > 0) {
      for (int k = 0; k < done; ++k) sent += packetsIn[k];
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return SendResult::WouldBlock;
    if (packetsIn[0] > 1 && (error == EIO || error == EINVAL || error == EOPNOTSUPP)) {
      // No GSO on this path (device or kernel): send datagrams one by one.
      gso_ = false;
      continue;
    }
    // The first message was refused (e.g. unreachable): lost like any
    // other, QUIC recovers; the rest still go.
    if (error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EACCES ||
        error == EINVAL || error == EAFNOSUPPORT || error == EMSGSIZE || error == EPERM) {
      sent += packetsIn[0];
      continue;
    }
    logging::logger("tolvane::transport").warn("UDP send failed: {}", std::strerror(error));
    return SendResult::Failed;
  }
  return SendResult::Sent;
}

void UdpSocket::whenWritable(std::function<void()> ready) {
  writeWaiters_.push_back(std::move(ready));
  armWrite();
}

void UdpSocket::armWrite() {
  if (writeArmed_) return;
  writeArmed_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_write, [weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->writeArmed_ = false;
    if (ec == asio::error::operation_aborted) return;
    auto waiters = std::move(self->writeWaiters_);
    self->writeWaiters_.clear();
    for (auto& waiter : waiters) waiter();
  });
}

}  // namespace tolvane::transport::quic
