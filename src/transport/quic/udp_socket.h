#pragma once
// A non-blocking UDP socket driven by readiness: each wake-up reads every
// pending datagram into one reused buffer, and sends never block.
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <linux/filter.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

namespace tolvane::transport::quic {

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  struct Receiver {
    // One datagram; `data` is valid during the call only.
    std::function<void(const asio::ip::udp::endpoint& from, std::uint8_t* data, std::size_t size)> datagram;
    // After the datagrams of one wake-up.
    std::function<void()> batchEnd;
    // The socket failed for good.
    std::function<void(std::error_code)> failed;
    // The kernel reported an ICMP port unreachable for a datagram we sent:
    // nothing listens there. The socket stays usable.
    std::function<void()> refused;
  };

  enum class SendResult { Sent, WouldBlock, Failed };

  struct Packet {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    asio::ip::udp::endpoint to;
  };
  static constexpr std::size_t kMaxBatch = 16;
  // The largest datagram read (and announced as max_udp_payload_size), and
  // how many are read per system call.
  static constexpr std::size_t kMaxDatagramSize = 4096;
  static constexpr std::size_t kReceiveSlots = 16;

  static std::variant<std::shared_ptr<UdpSocket>, std::error_code> open(asio::any_io_executor executor,
                                                                          const asio::ip::udp::endpoint& local,
                                                                          bool ipv6Only);

  // One socket per executor on one address, sharing its datagrams
  // (SO_REUSEPORT); the kernel's index of each is its position. The port
  // (a free one for port 0) is first taken by a socket of its own, so a
  // port another group uses is refused as in use instead of joined. A
  // non-empty `steering` is attached as SO_ATTACH_REUSEPORT_CBPF;
  // `steered` tells whether the kernel took it.
  // Socket buffer sizes asked for and those the kernel gave (it caps them
  // at net.core.rmem_max / wmem_max unless the process may force them).
  struct BufferSizes {
    int receiveWanted = 0;
    int receiveGranted = 0;
    int sendWanted = 0;
    int sendGranted = 0;
  };
  struct Group {
    std::vector<std::shared_ptr<UdpSocket>> sockets;
    bool steered = false;
  };
  const BufferSizes& bufferSizes() const { return bufferSizes_; }
  static std::variant<Group, std::error_code> openGroup(std::span<const asio::any_io_executor> executors,
                                                        const asio::ip::udp::endpoint& local,
                                                        std::span<const ::sock_filter> steering);
  ~UdpSocket();

  // Starts reading. The receiver's functions must not own the socket.
  // Restricts the socket to one peer, so that the kernel reports ICMP
  // errors for it (a closed port shows as a refusal). Best effort.
  void connectTo(const asio::ip::udp::endpoint& remote);
  void start(Receiver receiver);
  SendResult send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size);
  // Sends up to kMaxBatch packets with one system call where possible;
  // `sent` tells how many left (all unless WouldBlock or Failed).
  SendResult sendBatch(const Packet* packets, std::size_t count, std::size_t& sent);
  // Calls `ready` once the socket can take packets again.
  void whenWritable(std::function<void()> ready);

  asio::ip::udp::endpoint localEndpoint() const { return local_; }
  bool isV6() const { return local_.address().is_v6(); }
  // Whether the socket can send to `remote` (after mapped()).
  bool canReach(const asio::ip::udp::endpoint& remote) const;
  // An endpoint in this socket's family (IPv4 becomes ::ffff:a.b.c.d on IPv6).
  asio::ip::udp::endpoint mapped(const asio::ip::udp::endpoint& remote) const;
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Datagrams the kernel has dropped for this socket because its receive
  // buffer was full, as the newest datagram read reports it (SO_RXQ_OVFL:
  // each carries the count at the time it was queued, so drops show with
  // the next datagram after them; server sockets only). 32 bits, wrapping.
  std::uint32_t kernelDrops() const { return kernelDrops_; }

 private:
  explicit UdpSocket(asio::any_io_executor executor);
  static std::variant<std::shared_ptr<UdpSocket>, std::error_code> openOne(asio::any_io_executor executor,
                                                                             const asio::ip::udp::endpoint& local,
                                                                             bool ipv6Only, bool reusePort, bool server);
  void armRead();
  void onReadable();
  void noteKernelDrops(const ::msghdr& header);
  void armWrite();
  void forbidFragmentation(bool v6Socket);

  asio::ip::udp::socket socket_;
  BufferSizes bufferSizes_;
  asio::ip::udp::endpoint local_;
  Receiver receiver_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::function<void()>> writeWaiters_;
  bool writeArmed_ = false;
  bool failed_ = false;
  bool v6Only_ = false;
  bool gso_ = true;  // until the kernel refuses it
  bool dropCounts_ = false;  // SO_RXQ_OVFL is on
  std::uint32_t kernelDrops_ = 0;
};

}  // namespace tolvane::transport::quic
